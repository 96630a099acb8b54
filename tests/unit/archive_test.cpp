// Extraction of archives that real tools made (see tests/fixtures/archive/make_archives.py): every
// ZIP method with its checksum, the refusals, names that would leave the destination, links
// that would lead out of it, and what files keep of their tar or Unix metadata.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "archive/deflate64.hpp"
#include "archive/extract.hpp"
#include "archive/paths.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo::archive {
namespace {

namespace fs = std::filesystem;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

// What is in a folder: relative paths, folders with a trailing "/", links with " -> target".
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      rel += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.insert(rel);
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archives_ = new TempDir();
    const auto r = quarvo::testing::run_process(
        "/usr/bin/python3", {QUARVO_FIXTURES "/archive/make_archives.py", archives_->path().string()}, "",
        {}, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete archives_;
    archives_ = nullptr;
  }
  static fs::path archive(std::string_view name) { return archives_->path() / name; }
  static fs::path expected(std::string_view name) { return archives_->path() / "expected" / name; }
  static fs::path outside() { return archives_->path() / "outside"; }

  // Unpacks into a fresh destination below a folder of the test's own.
  Status unpack(std::string_view name, uint32_t strip = 0) {
    const auto file = archive(name);
    return std::string_view(name).ends_with(".zip") ? extract_zip(file, dest(), strip)
                                                     : extract_tar_gz(file, dest(), strip);
  }
  fs::path dest() const { return work_.path() / "dest"; }

  static TempDir* archives_;
  TempDir work_;
};

TempDir* ArchiveTest::archives_ = nullptr;

TEST(StripComponents, DropsLeadingNamesAndRefusesPathsThatLeave) {
  struct Case {
    std::string_view path;
    uint32_t n;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"top-1.2/ext/a.dll", 1, "ext/a.dll"},
      {"top-1.2/", 1, std::nullopt},
      {"./top-1.2/tool.exe", 1, "tool.exe"},
      {"a/./b/c", 1, "b/c"},
      {"a/../b", 1, std::nullopt},
      {"a/..", 0, std::nullopt},
      {"/a/b", 1, std::nullopt},
      {"C:/a/b", 1, std::nullopt},
      {"C:a/b", 0, std::nullopt},
      {"\\\\server\\share\\a", 0, std::nullopt},
      {"\\\\?\\C:\\a", 0, std::nullopt},
      {"a\\b\\c.txt", 0, "a/b/c.txt"},
      {"..\\evil", 0, std::nullopt},
      {"a//b/", 0, "a/b"},
      {"./bin/x.exe", 0, "bin/x.exe"},
      {"a/b", 0, "a/b"},
      {"", 0, std::nullopt},
      {"a/b", 2, std::nullopt},
      {"a/c:d", 0, "a/c:d"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_components(c.path, c.n), c.out) << c.path << " N=" << c.n;
}

TEST_F(ArchiveTest, EveryZipMethodRoundTripsAndChecksItsCrc) {
  const std::string data = read_text(expected("data.bin"));
  for (int method : {0, 8, 9, 12, 14, 93, 95}) {
    SCOPED_TRACE("method " + std::to_string(method));
    TempDir out;
    ASSERT_EQ(extract_zip(archive("method-" + std::to_string(method) + ".zip"), out.path(), 1), Status());
    EXPECT_TRUE(read_text(out / "data.bin") == data);
    EXPECT_EQ(fs::file_size(out / "empty.txt"), 0u);

    TempDir bad;
    EXPECT_EQ(extract_zip(archive("method-" + std::to_string(method) + "-badcrc.zip"), bad.path(), 1),
              fail("Invalid checksum"));
  }
}

TEST_F(ArchiveTest, ZipRefusalsAndDamage) {
  struct Case {
    std::string_view archive;
    std::string error;
  };
  const Case cases[] = {
      {"aes.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"zipcrypto.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"encrypted-skipped.zip", "unsupported Zip archive: Password required to decrypt file"},
      {"implode.zip", "unsupported Zip archive: Compression method not supported"},
      {"multidisk.zip", "invalid Zip archive: Multi-disk ZIP files are not supported"},
      {"bad-local.zip", "invalid Zip archive: Invalid local file header"},
      {"not-a-zip.zip", "invalid Zip archive: Could not find EOCD"},
      {"unicode-badcrc.zip", "invalid Zip archive: CRC32 checksum failed on Unicode extra field"},
      {"bad-deflate.zip", "corrupt deflate stream"},
      // What the file system refuses is named, with the entry and the archive.
      {"folder-over-file.zip", "Refused x/ in folder-over-file.zip: a file of that name is already there"},
      {"file-over-folder.zip", "Refused x in file-over-folder.zip: a folder of that name is already there"},
      {"file-as-folder.zip", "Refused x/y.txt in file-as-folder.zip: a file stands where one of its folders would be"},
      {"long-name.zip",
       "Refused top/" + std::string(300, 'n') + ".txt in long-name.zip: its name is longer than this system allows"},
      {"missing.zip", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    TempDir out;
    EXPECT_EQ(extract_zip(archive(c.archive), out.path() / "d", 0), fail(c.error)) << c.archive;
  }
}

TEST_F(ArchiveTest, AnEncryptedEntryStopsAfterTheEntriesBeforeIt) {
  EXPECT_EQ(unpack("encrypted-middle.zip"), fail("unsupported Zip archive: Password required to decrypt file"));
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"first.txt"}));
}

TEST_F(ArchiveTest, ZipNamesThatWouldLeaveTheDestinationAreSkipped) {
  ASSERT_EQ(unpack("slip.zip"), Status());
  EXPECT_EQ(tree(work_.path()),
            (std::set<std::string>{"dest/", "dest/ok/", "dest/ok/fine.txt", "dest/dir/", "dest/dir/sub/",
                                   "dest/dir/sub/file.txt"}));
}

TEST_F(ArchiveTest, ZipNamesAreDecodedByTheirFlagOrTheUnicodeField) {
  ASSERT_EQ(unpack("names.zip"), Status());
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"caf\u00e9.txt", "na\u00efve.txt", "\u65b0.txt"}));
  EXPECT_EQ(read_text(dest() / "\u65b0.txt"), "unicode field");
}

TEST_F(ArchiveTest, ZipStructures) {
  const std::string data = read_text(expected("data.bin"));
  struct Case {
    std::string_view archive;
    std::string_view file;
    std::string content;
  };
  const Case cases[] = {
      {"zip64.zip", "big/data.bin", data},
      {"zip64.zip", "big/small.txt", "small"},
      {"descriptor.zip", "d/data.bin", data},
      {"descriptor.zip", "d/after.txt", "after"},
      {"prefixed.zip", "p/file.txt", "behind a stub"},
      {"twice.zip", "same.txt", "second"},
  };
  for (const auto& c : cases) {
    TempDir out;
    ASSERT_EQ(extract_zip(archive(c.archive), out.path(), 0), Status()) << c.archive;
    EXPECT_TRUE(read_text(out / c.file) == c.content) << c.archive << " " << c.file;
  }
}

TEST_F(ArchiveTest, ZipFoldersAreMadeAndAnEmptyArchiveWritesNothing) {
  ASSERT_EQ(unpack("folders.zip", 1), Status());
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"empty-dir/", "f.txt", "win-dir/"}));
  TempDir out;
  ASSERT_EQ(extract_zip(archive("empty.zip"), out / "d", 0), Status());
  EXPECT_TRUE(tree(out / "d").empty());
  ASSERT_EQ(extract_zip(archive("method-8.zip"), out / "shallow", 5), Status());
  EXPECT_TRUE(tree(out / "shallow").empty());
}

TEST_F(ArchiveTest, UnixZipEntriesKeepTheirExecuteBitAndLinksBecomeFiles) {
  ASSERT_EQ(unpack("unix.zip", 1), Status());
  EXPECT_EQ(mode_of(dest() / "bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dest() / "readme.txt"), 0644u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "link")));
  EXPECT_EQ(read_text(dest() / "link"), "bin/tool");
}

TEST_F(ArchiveTest, AZipEntryBelowALinkNeverLeavesTheDestination) {
  const Status done = unpack("link-then-child.zip");
  EXPECT_FALSE(done.has_value() && fs::exists(outside() / "planted.txt"));
  EXPECT_TRUE(tree(outside()).empty());
  EXPECT_FALSE(fs::exists(work_.path() / "outside"));
}

TEST_F(ArchiveTest, TarMembersKeepModesTimesAndLinks) {
  for (std::string_view name : {"basic.tar.gz", "basic-ustar.tar.gz"}) {
    SCOPED_TRACE(name);
    TempDir out;
    ASSERT_EQ(extract_tar_gz(archive(name), out.path(), 1), Status());
    EXPECT_EQ(mode_of(out / "bin/run"), 0755u);
    EXPECT_EQ(mode_of(out / "bin/setid"), 0755u);  // never set-id
    EXPECT_EQ(mode_of(out / "ro.txt"), 0444u);
    EXPECT_EQ(mode_of(out / "rw.txt"), 0644u);
    EXPECT_EQ(mode_of(out / "bin"), 0755u);  // 0555, open to its owner
    struct stat st;
    ASSERT_EQ(::stat((out / "epoch.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1);
    ASSERT_EQ(::stat((out / "rw.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(fs::read_symlink(out / "link"), "bin/run");
    EXPECT_TRUE(fs::equivalent(out / "hard", out / "bin/run"));
    EXPECT_TRUE(fs::is_directory(out / "empty-dir"));
    const std::string long_name = read_text(expected("long-name.txt")).substr(4);
    EXPECT_EQ(read_text(out / long_name), "long");
  }
}

TEST_F(ArchiveTest, TarPathsThatWouldLeaveAreSkipped) {
  ASSERT_EQ(unpack("slip.tar.gz"), Status());
  EXPECT_EQ(tree(work_.path()), (std::set<std::string>{"dest/", "dest/ok.txt"}));
}

TEST_F(ArchiveTest, NothingIsWrittenThroughATarLink) {
  const std::string outside_link = outside().string();
  write_text(outside() / "secret", "secret");
  write_text(outside() / "victim.txt", "victim");
  ASSERT_EQ(::chmod(outside().c_str(), 0755), 0);
  struct Case {
    std::string_view archive;
    std::set<std::string> tree;
  };
  const Case cases[] = {
      {"link-then-child.tar.gz", {"lib -> " + outside_link, "rel -> ../outside", "deep/", "deep/lib -> " + outside_link}},
      // A folder entry over a link: skipped, and the link's target keeps its permissions.
      {"folder-over-link.tar.gz", {"d -> " + outside_link}},
      // Hard links whose target would be reached through "..": skipped.
      {"hard-escape.tar.gz", {"l -> " + outside_link}},
      // A file over a link replaces the link itself.
      {"file-over-link.tar.gz", {"f"}},
  };
  for (const auto& c : cases) {
    TempDir out;
    ASSERT_EQ(extract_tar_gz(archive(c.archive), out.path(), 0), Status()) << c.archive;
    EXPECT_EQ(tree(out.path()), c.tree) << c.archive;
    EXPECT_EQ(tree(outside()), (std::set<std::string>{"secret", "victim.txt"})) << c.archive;
    EXPECT_EQ(mode_of(outside()), 0755u) << c.archive;
    EXPECT_EQ(read_text(outside() / "victim.txt"), "victim");
  }
  fs::remove(outside() / "secret");
  fs::remove(outside() / "victim.txt");
}

TEST_F(ArchiveTest, TarFailures) {
  struct Case {
    std::string_view archive;
    std::string error;
  };
  const std::string x = (work_.path() / "d/x").string();
  const Case cases[] = {
      {"folder-over-file.tar.gz", "File exists (os error 17) when creating dir " + x},
      {"file-as-folder.tar.gz",
       "Refused x/y.txt in file-as-folder.tar.gz: a file stands where one of its folders would be"},
      {"latin1.tar.gz", "only Unicode paths are supported on Windows: caf\uFFFD.txt"},
      {"bad-checksum.tar.gz", "archive header checksum mismatch"},
      {"bad-gzip-crc.tar.gz", "corrupt gzip stream does not have a matching checksum"},
      {"not-gzip.tar.gz", "invalid gzip header"},
      {"not-a-zip.zip", "invalid gzip header"},
      {"missing.tar.gz", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(work_.path() / "d");
    EXPECT_EQ(extract_tar_gz(archive(c.archive), work_.path() / "d", 0), fail(c.error)) << c.archive;
  }
}

TEST_F(ArchiveTest, TarHardLinksAreStrippedLikePaths) {
  ASSERT_EQ(unpack("strip-hard.tar.gz", 1), Status());
  EXPECT_TRUE(fs::equivalent(dest() / "bin/b", dest() / "bin/a"));
  EXPECT_FALSE(fs::exists(dest() / "c"));
}

TEST_F(ArchiveTest, GnuSparsePaxAndSecondGzipMembers) {
  ASSERT_EQ(unpack("sparse.tar.gz"), Status());
  EXPECT_TRUE(read_text(dest() / "sparse.img") == read_text(expected("sparse.img")));

  TempDir pax;
  ASSERT_EQ(extract_tar_gz(archive("pax.tar.gz"), pax.path(), 1), Status());
  EXPECT_EQ(read_text(pax / read_text(expected("pax-path.txt"))), "pax");

  TempDir global;
  ASSERT_EQ(extract_tar_gz(archive("pax-global.tar.gz"), global.path(), 0), Status());
  EXPECT_EQ(tree(global.path()), (std::set<std::string>{"g.txt"}));

  TempDir two;
  ASSERT_EQ(extract_tar_gz(archive("two-members.tar.gz"), two.path(), 0), Status());
  EXPECT_EQ(tree(two.path()), (std::set<std::string>{"ok.txt"}));
}

TEST(Deflate64, DamagedAndCutStreamsFail) {
  // A stored block of "hello", then the same stream cut, and a reserved block type.
  const std::string good("\x01\x05\x00\xfa\xffhello", 10);
  const std::string cases[] = {good.substr(0, 7), std::string("\x07", 1), std::string("\x05\xff", 2), ""};
  {
    MemoryStream in(good);
    Deflate64Stream d(in);
    std::string out(16, '\0');
    auto n = d.read(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(out.substr(0, *n), "hello");
  }
  for (const auto& bytes : cases) {
    MemoryStream in(bytes);
    Deflate64Stream d(in);
    std::string out(16, '\0');
    EXPECT_EQ(d.read(out), fail("corrupt deflate stream")) << bytes.size();
  }
}

}  // namespace
}  // namespace quarvo::archive
