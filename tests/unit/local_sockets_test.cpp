// The folder the servers' local sockets lie in: which base it is chosen under, that the choice
// is recorded and reused while it stays fit, that the folders are made for the user alone and
// checked as opened, and the listening sockets read from the system's table.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_sockets.hpp"
#include "platform/process_table.hpp"
#include "test_support.hpp"

namespace quarvo::platform {
namespace {

namespace fs = std::filesystem;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

// The bases of the choice, for the life of the object.
struct Bases {
  explicit Bases(std::vector<fs::path> list) { testing::set_socket_folder_bases(std::move(list)); }
  ~Bases() { testing::set_socket_folder_bases(std::nullopt); }
};

fs::path private_dir(const fs::path& dir, mode_t mode = 0700) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  return dir;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

bool named_as_ours(const fs::path& folder) {
  return std::regex_match(folder.filename().string(), std::regex("quarvo-[a-z0-9]{12}"));
}

class LocalSockets : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = private_dir(dir_ / "root");
  fs::path fallback_ = private_dir(dir_ / "fallback");
};

TEST_F(LocalSockets, TheFolderLiesUnderTheFirstFitBase) {
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path&)> make;  // the first base, made in the folder given
    bool fit;
  };
  const Case cases[] = {
      {"a folder of the user's alone", [](const fs::path& d) { return private_dir(d / "run"); }, true},
      {"a shared folder with the sticky bit", [](const fs::path& d) { return private_dir(d / "tmp", 01777); }, true},
      {"a trailing slash", [](const fs::path& d) { return fs::path(private_dir(d / "run").string() + "/"); }, true},
      {"a folder the group may write", [](const fs::path& d) { return private_dir(d / "group", 0770); }, false},
      {"a folder anyone may write, without the sticky bit", [](const fs::path& d) { return private_dir(d / "open", 0777); }, false},
      {"a link to a fit folder",
       [](const fs::path& d) {
         fs::create_directory_symlink(private_dir(d / "real"), d / "link");
         return d / "link";
       },
       false},
      {"a missing folder", [](const fs::path& d) { return d / "missing"; }, false},
      {"a file", [](const fs::path& d) { write_text(d / "file", "x"); return d / "file"; }, false},
      {"a relative path", [](const fs::path&) { return fs::path("run"); }, false},
      {"a space in the path", [](const fs::path& d) { return private_dir(d / "my run"); }, false},
      // php-cgi takes an address with a colon for a TCP one.
      {"a colon in the path", [](const fs::path& d) { return private_dir(d / "run:1"); }, false},
      {"a path too long for the sockets in it",
       [](const fs::path& d) { return private_dir(d / std::string(60, 'x')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    const fs::path first = c.make(place.path());
    fs::remove(root_ / kSocketFolderRecord);
    Bases bases({first, fallback_});
    const auto folder = local_socket_folder(root_);
    ASSERT_TRUE(folder && *folder) << (folder ? "none" : folder.error());
    EXPECT_EQ((*folder)->parent_path(), c.fit ? fs::path(first.string().substr(0, first.string().find_last_not_of('/') + 1)) : fallback_);
    EXPECT_TRUE(named_as_ours(**folder)) << **folder;
    // Chosen, recorded, not made: nothing outside the data root is made for a path.
    EXPECT_FALSE(fs::exists(**folder));
    EXPECT_EQ(read_text(root_ / kSocketFolderRecord), (*folder)->string() + "\n");
    EXPECT_EQ(mode_of(root_ / kSocketFolderRecord), 0600u);
    const auto again = local_socket_folder(root_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *folder);
  }
}

TEST_F(LocalSockets, ASocketPathInTheLongestFitBaseStaysWithinTheLimit) {
  // 55 bytes is the longest base that leaves room for "/<folder>/<16>/<14>" in 107.
  const fs::path base = dir_ / std::string(55 - dir_.path().string().size() - 1, 'b');
  ASSERT_EQ(base.string().size(), 55u);
  private_dir(base);
  Bases bases({base});
  const auto folder = local_socket_folder(root_);
  ASSERT_TRUE(folder && *folder) << (folder ? "none" : folder.error());
  EXPECT_EQ((*folder)->parent_path(), base);
  const auto made = make_local_socket_dir(root_, **folder, std::string(kSocketDirNameMax, 'f'));
  ASSERT_TRUE(made) << made.error();
  // The longest socket name binds there.
  const std::string path = (*made / std::string(kSocketNameMax, 's')).string();
  EXPECT_EQ(path.size(), 107u);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST_F(LocalSockets, NoFitBaseIsASentenceThatNamesEach) {
  const fs::path open = private_dir(dir_ / "open", 0777);
  Bases bases({open, dir_ / "missing"});
  const auto folder = local_socket_folder(root_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("Quarvo found no folder for the sockets of its servers"), std::string::npos) << folder.error();
  EXPECT_NE(folder.error().find(open.string()), std::string::npos) << folder.error();
  EXPECT_NE(folder.error().find((dir_ / "missing").string()), std::string::npos) << folder.error();
  EXPECT_FALSE(fs::exists(root_ / kSocketFolderRecord));
}

TEST_F(LocalSockets, TheRecordedFolderIsReusedWhileItIsStillFit) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder)> change;
    bool reused;
  };
  const Case cases[] = {
      {"not made yet", [](const fs::path&) {}, true},
      {"made for the user alone", [](const fs::path& f) { private_dir(f); }, true},
      {"removed since", [](const fs::path& f) { private_dir(f); fs::remove(f); }, true},
      {"opened to others", [](const fs::path& f) { private_dir(f, 0755); }, false},
      {"a link in its place",
       [this](const fs::path& f) { fs::create_directory_symlink(private_dir(dir_ / "elsewhere"), f); }, false},
      {"a file in its place", [](const fs::path& f) { write_text(f, "x"); }, false},
      {"its base opened to others", [](const fs::path& f) { ::chmod(f.parent_path().c_str(), 0777); }, false},
      // A copy of the data root names the folder its original uses.
      {"serving this data folder",
       [this](const fs::path& f) { write_text(private_dir(f) / "data-folder.txt", root_.string() + "\n"); }, true},
      {"serving another data folder",
       [this](const fs::path& f) { write_text(private_dir(f) / "data-folder.txt", (dir_ / "other").string() + "\n"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    const fs::path base = private_dir(place / "run");
    fs::remove(root_ / kSocketFolderRecord);
    Bases bases({base, fallback_});
    const auto first = local_socket_folder(root_);
    ASSERT_TRUE(first && *first);
    c.change(**first);
    const auto next = local_socket_folder(root_);
    ASSERT_TRUE(next && *next) << (next ? "none" : next.error());
    if (c.reused) {
      EXPECT_EQ(**next, **first);
    } else {
      EXPECT_NE(**next, **first);
      EXPECT_TRUE(named_as_ours(**next));
      EXPECT_EQ(read_text(root_ / kSocketFolderRecord), (*next)->string() + "\n");
    }
  }
  // A record that names no folder of ours is replaced too.
  for (const std::string& text : std::vector<std::string>{"", "relative/quarvo-aaaaaaaaaaaa", (fallback_ / "home").string(),
                                                           (fallback_ / "quarvo-AAAAAAAAAAAA").string()}) {
    write_text(root_ / kSocketFolderRecord, text + "\n");
    Bases bases({fallback_});
    const auto next = local_socket_folder(root_);
    ASSERT_TRUE(next && *next);
    EXPECT_NE((*next)->string(), text);
    EXPECT_TRUE(named_as_ours(**next)) << text;
  }
}

TEST_F(LocalSockets, TheFoldersAreMadeForTheUserAloneAndCheckedAsOpened) {
  Bases bases({fallback_});
  const auto folder = local_socket_folder(root_);
  ASSERT_TRUE(folder && *folder);
  // However wide the umask lets a new folder be, or narrow.
  const mode_t old_mask = ::umask(0);
  const auto made = make_local_socket_dir(root_, **folder, "0123456789abcdef");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, **folder / "0123456789abcdef");
  EXPECT_EQ(mode_of(**folder), 0700u);
  EXPECT_EQ(mode_of(*made), 0700u);
  // Widened since (by this user): narrowed again.
  ::chmod(made->c_str(), 0755);
  ::chmod((*folder)->c_str(), 0711);
  ASSERT_TRUE(make_local_socket_dir(root_, **folder, "0123456789abcdef"));
  EXPECT_EQ(mode_of(**folder), 0700u);
  EXPECT_EQ(mode_of(*made), 0700u);

  // Something else at a service's name is refused, and what a link names is left alone.
  const fs::path victim = private_dir(dir_ / "victim", 0755);
  fs::create_directory_symlink(victim, **folder / "linked");
  write_text(**folder / "file", "x");
  for (const std::string name : {"linked", "file"}) {
    const auto refused = make_local_socket_dir(root_, **folder, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().find("is no folder of its own"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(mode_of(victim), 0755u);
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string(kSocketDirNameMax + 1, 'x')}) {
    EXPECT_FALSE(make_local_socket_dir(root_, **folder, name)) << name;
  }
  // The record still names the folder: only the folder itself being taken drops it.
  EXPECT_EQ(read_text(root_ / kSocketFolderRecord), (*folder)->string() + "\n");
}

TEST_F(LocalSockets, ASocketFolderTakenBeforeItWasMadeIsRefusedAndAnotherChosenNextTime) {
  Bases bases({fallback_});
  const auto folder = local_socket_folder(root_);
  ASSERT_TRUE(folder && *folder);
  // Another user's folder can only be shown as root; a link stands for one otherwise.
  const bool root = ::geteuid() == 0;
  if (root) {
    private_dir(**folder);
    ASSERT_EQ(::chown((*folder)->c_str(), 65534, 65534), 0);  // nobody's
  } else {
    fs::create_directory_symlink(private_dir(dir_ / "theirs"), **folder);
  }
  const auto refused = make_local_socket_dir(root_, **folder, "0123456789abcdef");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(root ? "belongs to another user" : "is no folder of its own"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(root_ / kSocketFolderRecord));
  const auto next = local_socket_folder(root_);
  ASSERT_TRUE(next && *next);
  EXPECT_NE(**next, **folder);
  EXPECT_TRUE(make_local_socket_dir(root_, **next, "0123456789abcdef"));
}

// Two data roots whose records name one folder (one a copy of the other) never share it: the
// first to make it marks it, the other is refused and chooses a folder of its own next time.
TEST_F(LocalSockets, AFolderServesOneDataRootAlone) {
  Bases bases({fallback_});
  const auto folder = local_socket_folder(root_);
  ASSERT_TRUE(folder && *folder);
  const fs::path copy = private_dir(dir_ / "copy");
  fs::copy_file(root_ / kSocketFolderRecord, copy / kSocketFolderRecord);
  ASSERT_TRUE(make_local_socket_dir(root_, **folder, "0123456789abcdef"));
  EXPECT_EQ(read_text(**folder / "data-folder.txt"), root_.string() + "\n");
  // Made again for its own data root: still its own.
  ASSERT_TRUE(make_local_socket_dir(root_, **folder, "0123456789abcdef"));

  const auto refused = make_local_socket_dir(copy, **folder, "0123456789abcdef");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("holds the sockets of another data folder"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(copy / kSocketFolderRecord));
  // The copy's end leaves the original's sockets alone.
  fs::copy_file(root_ / kSocketFolderRecord, copy / kSocketFolderRecord);
  remove_local_socket_folder(copy);
  EXPECT_TRUE(fs::exists(**folder / "0123456789abcdef"));
  const auto own = local_socket_folder(copy);
  ASSERT_TRUE(own && *own);
  EXPECT_NE(**own, **folder);
  ASSERT_TRUE(make_local_socket_dir(copy, **own, "0123456789abcdef"));
  remove_local_socket_folder(copy);
  EXPECT_FALSE(fs::exists(**own));
  EXPECT_TRUE(fs::exists(**folder / "0123456789abcdef"));
  remove_local_socket_folder(root_);
  EXPECT_FALSE(fs::exists(**folder));
}

TEST_F(LocalSockets, TheEndOfARunRemovesTheFolderButNotWhatALinkNames) {
  Bases bases({fallback_});
  const auto folder = local_socket_folder(root_);
  ASSERT_TRUE(folder && *folder);
  const auto made = make_local_socket_dir(root_, **folder, "0123456789abcdef");
  ASSERT_TRUE(made);
  write_text(*made / "php-0.sock", "");
  remove_local_socket_folder(root_);
  EXPECT_FALSE(fs::exists(**folder));
  // The next run takes the same folder again.
  const auto next = local_socket_folder(root_);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, **folder);

  const fs::path victim = private_dir(dir_ / "victim");
  write_text(victim / "keep", "x");
  fs::create_directory_symlink(victim, **folder);
  remove_local_socket_folder(root_);
  EXPECT_EQ(read_text(victim / "keep"), "x");
  // No record, no data root: nothing to remove, and nothing fails.
  remove_local_socket_folder(dir_ / "nowhere");
}

TEST(LocalSocketTable, ListeningSocketsWithAPathAreRead) {
  const std::string heading = "Num       RefCount Protocol Flags    Type St Inode Path\n";
  const std::pair<std::string, std::vector<detail::LocalSocket>> cases[] = {
      {"0000000000000000: 00000002 00000000 00010000 0001 01 225116 /tmp/x/php-0.sock\n", {{"/tmp/x/php-0.sock", 225116}}},
      // Not listening: a connected stream, a bound datagram socket.
      {"0000000000000000: 00000003 00000000 00000000 0001 03 225117 /tmp/x/php-0.sock\n", {}},
      {"0000000000000000: 00000002 00000000 00000000 0002 01 225118 /run/systemd/notify\n", {}},
      // Abstract, and unbound.
      {"0000000000000000: 00000002 00000000 00010000 0001 01 225119 @/tmp/.X11-unix/X0\n", {}},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 225120\n", {}},
      // A path with a space in it is read whole.
      {"0000000000000000: 00000002 00000000 00010000 0005 01 225121 /tmp/my run/s.sock\n", {{"/tmp/my run/s.sock", 225121}}},
      {"garbage\n", {}},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 0 /tmp/zero\n", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(detail::parse_proc_net_unix(heading + line), expected) << line;
}

TEST(LocalSocketTable, AProcessIsSeenListeningOnItsSocket) {
  TempDir dir;
  const auto bound = [&](const std::string& name, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / name).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
  };
  const int listening = bound("listening.sock", true);
  const int idle = bound("idle.sock", false);
  const auto table = listening_local_sockets();
  const auto mine = table.find(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(mine, table.end());
  EXPECT_NE(std::find(mine->second.begin(), mine->second.end(), (dir / "listening.sock").string()), mine->second.end());
  EXPECT_EQ(std::find(mine->second.begin(), mine->second.end(), (dir / "idle.sock").string()), mine->second.end());
  ::close(listening);
  ::close(idle);
}

}  // namespace
}  // namespace quarvo::platform
