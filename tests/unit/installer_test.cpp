// The install pipeline against a local HTTPS server whose test authority is added to the
// download client's trust (QUARVO_EXTRA_CA_FILE), with archives made by Python's zipfile and
// tarfile; and the placing of an unpacked package.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "packages/install_repair.hpp"
#include "packages/installer.hpp"
#include "packages/package_files.hpp"
#include "packages/placing.hpp"
#include "packages/system.hpp"
#include "packages_fixture.hpp"
#include "platform/instance.hpp"
#include "runtime/runtime.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarvo::testing::FixtureServer;
using quarvo::testing::read_text;
using quarvo::testing::Reply;
using quarvo::testing::write_text;

template <class T>
T wait(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

// An archive made by Python: members given as (name, text, mode); "tar.gz" or "zip".
void make_archive(const fs::path& out, const std::vector<std::tuple<std::string, std::string, int>>& members,
                  std::string_view kind) {
  std::string script =
      "import io,sys,tarfile,zipfile,json\n"
      "members=json.loads(sys.argv[2])\n"
      "if sys.argv[3]=='zip':\n"
      "  with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "    for n,t,m in members:\n"
      "      i=zipfile.ZipInfo(n); i.external_attr=(m|0o100000)<<16; i.create_system=3\n"
      "      z.writestr(i,t)\n"
      "else:\n"
      "  with tarfile.open(sys.argv[1],'w:gz') as t:\n"
      "    for n,s,m in members:\n"
      "      i=tarfile.TarInfo(n); d=s.encode(); i.size=len(d); i.mode=m; t.addfile(i,io.BytesIO(d))\n";
  std::string list = "[";
  for (const auto& [name, text, mode] : members) {
    if (list.size() > 1) list += ',';
    list += "[\"" + name + "\",\"" + text + "\"," + std::to_string(mode) + "]";
  }
  list += "]";
  const auto r = quarvo::testing::run_process("/usr/bin/python3", {"-c", script, out.string(), list, std::string(kind)}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string event(std::string_view id, std::string_view phase, uint64_t received = 0, uint64_t total = 0) {
  return install_progress_payload(id, phase, received, total, std::nullopt);
}

class InstallerTest : public testing::PackagesTest {
 protected:
  InstallerTest()
      : certificate_(quarvo::testing::write_test_certificate(dir_.path())), server_(certificate_),
        extra_ca_(std::string(kExtraCaVariable), certificate_.cert.string()) {
    core::set_app_handle(&events_);
  }

  // A user entry of source "url" downloading /<id>.<ext> from the fixture.
  CatalogEntry add_entry(std::string id, std::string bin_path = "tool.exe", std::string archive = "zip",
                         uint32_t strip = 0) {
    CatalogEntry e = entry(id, ServiceKind::Custom, "1.0", std::move(bin_path));
    e.archive = archive;
    e.strip_components = strip;
    e.download_url = server_.url("/" + id + "." + archive);
    auto list = load_custom_catalog();
    list.push_back(e);
    EXPECT_TRUE(save_custom_packages(list));
    return e;
  }
  fs::path archive_file(std::string_view name) { return dir_.path() / name; }
  void serve_archive(const CatalogEntry& e, const std::vector<std::tuple<std::string, std::string, int>>& members) {
    const auto file = archive_file(e.id + "." + e.archive);
    make_archive(file, members, e.archive);
    server_.serve_file("/" + e.id + "." + e.archive, file);
  }

  // The progress events, from the `from`th event on.
  std::vector<std::string> progress(size_t from = 0) const {
    std::vector<std::string> out;
    const auto all = events_.events();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].first == kInstallProgressEvent) out.push_back(all[i].second);
    }
    return out;
  }
  // Nothing of a failed install is left: no download, no staging folder.
  void expect_no_leftovers(std::string_view id) {
    EXPECT_FALSE(fs::exists(root() / "downloads" / (std::string(id) + ".zip")));
    EXPECT_FALSE(fs::exists(root() / "downloads" / (std::string(id) + ".tar.gz")));
    EXPECT_FALSE(fs::exists(root() / "packages" / ("." + std::string(id) + ".installing")));
  }

  quarvo::testing::TempDir dir_;
  quarvo::testing::TestCertificate certificate_;
  FixtureServer server_;
  quarvo::testing::ScopedEnv extra_ca_;
  quarvo::testing::RecordingAppHandle events_;
};

TEST_F(InstallerTest, InstallsWithProgressHoistsTheTopFolderAndLearnsTheBinPath) {
  const auto e = add_entry("tool-1");
  serve_archive(e, {{"tool-1.0/bin/tool", "#!/bin/sh\\necho tool", 0755}, {"tool-1.0/README", "r", 0644}});
  const auto size = fs::file_size(archive_file("tool-1.zip"));

  auto row = wait(install_package("tool-1"));
  ASSERT_TRUE(row) << row.error();
  const fs::path package = root() / "packages" / "tool-1";
  EXPECT_EQ(row->catalog_id, "tool-1");
  EXPECT_EQ(row->version, "1.0");
  EXPECT_EQ(row->dir, package.string());
  EXPECT_EQ(row->installed_at.size(), 24u);
  EXPECT_TRUE(row->installed_at.ends_with("Z"));
  EXPECT_EQ(load_installed(), std::vector<InstalledPackage>{*row});
  EXPECT_EQ(load_custom_catalog().front().bin_path, "bin/tool");
  struct stat st;
  ASSERT_EQ(::stat((package / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(package / "README"));
  EXPECT_EQ(server_.requests().front().header("User-Agent"), kDownloadUserAgent);
  expect_no_leftovers("tool-1");
  EXPECT_FALSE(fs::exists(root() / "packages" / ".tool-1.installing.hoist"));

  const std::vector<std::string> expected = {
      event("tool-1", "downloading"), event("tool-1", "downloading", size, size),
      event("tool-1", "downloading", size, size), event("tool-1", "extracting"), event("tool-1", "done")};
  EXPECT_EQ(progress(), expected);
}

// The data root moved away while Quarvo runs: the folders an install makes (the download's
// folder, the staging folder of an archive, a system build's folder of links) are refused with the
// sentence that says where the data went, and nothing is made at the old path.
TEST_F(InstallerTest, AnInstallAfterTheDataRootMovedMakesNothingAtItsOldPath) {
  const auto e = add_entry("tool-1");
  serve_archive(e, {{"tool-1.0/bin/tool", "#!/bin/sh\\necho tool", 0755}});
  auto locked = platform::lock_data_root(root());
  ASSERT_TRUE(locked) << locked.error();
  ASSERT_FALSE(locked->has_value());
  const fs::path old_root = root();
  const fs::path moved = old_root.string() + ".moved";
  fs::rename(old_root, moved);
  const std::string sentence = "was moved to " + moved.string();

  const Status extracted =
      extract_archive_task(archive_file("tool-1.zip"), "zip", old_root / "packages" / ".tool-1.installing", 0);
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().find(sentence), std::string::npos) << extracted.error();
  platform::SystemBuild build;
  build.bin_path = "php";
  build.layout = {{"php", "/bin/sh"}};
  const Status laid_out = lay_out_system_package(build, old_root / "packages" / ".php-8.2-system.installing");
  ASSERT_FALSE(laid_out);
  EXPECT_NE(laid_out.error().find(sentence), std::string::npos) << laid_out.error();
  EXPECT_FALSE(wait(install_package("tool-1")));

  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_FALSE(fs::exists(moved / "packages" / ".tool-1.installing"));
}

TEST_F(InstallerTest, ABodyWithoutALengthReportsTotalZeroUntilTheLastDownloadEvent) {
  const auto e = add_entry("chunked", "tool.exe", "tar.gz");
  make_archive(archive_file("chunked.tar.gz"), {{"tool", "x", 0755}}, "tar.gz");
  const std::string body = read_text(archive_file("chunked.tar.gz"));
  testing::set_progress_interval(0ms);
  server_.handle("/chunked.tar.gz", [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/gzip", [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) {
        sink.write(body.data() + offset, std::min<size_t>(100, body.size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  auto row = wait(install_package("chunked"));
  testing::set_progress_interval(100ms);
  ASSERT_TRUE(row) << row.error();
  const auto events = progress();
  ASSERT_GE(events.size(), 5u);
  for (size_t i = 1; i + 3 < events.size(); ++i) {
    EXPECT_NE(events[i].find("\"total\":0}"), std::string::npos) << events[i];
  }
  EXPECT_EQ(events[events.size() - 3], event("chunked", "downloading", body.size(), body.size()));
  EXPECT_TRUE(fs::exists(root() / "packages" / "chunked" / "tool"));
}

TEST_F(InstallerTest, FailuresEndWithAnErrorEventAndLeaveNothingBehind) {
  FixtureServer plain;
  struct Case {
    std::string id;
    std::function<void(const CatalogEntry&)> serve;
    std::function<std::string(const CatalogEntry&)> error;
    std::string url_override;
  };
  std::vector<Case> cases;
  cases.push_back({"missing", [](const CatalogEntry&) {},
                   [](const CatalogEntry& e) { return "Download failed: HTTP 404 for " + e.download_url; }, ""});
  cases.push_back({"garbled",
                   [this](const CatalogEntry& e) { server_.serve("/" + e.id + ".zip", Reply().with_body("not an archive, just text")); },
                   [](const CatalogEntry&) { return std::string("invalid Zip archive: Could not find EOCD"); }, ""});
  cases.push_back({"empty", [this](const CatalogEntry& e) { server_.serve("/" + e.id + ".zip", Reply()); },
                   [](const CatalogEntry&) { return std::string("invalid Zip archive: Could not find EOCD"); }, ""});
  cases.push_back({"cut",
                   [this](const CatalogEntry& e) {
                     server_.serve("/" + e.id + ".zip", Reply().with_body(std::string(200000, 'x')).with_cut_after(50000));
                   },
                   nullptr, ""});
  cases.push_back({"notool",
                   [this](const CatalogEntry& e) { serve_archive(e, {{"a/other", "x", 0644}, {"b", "y", 0644}}); },
                   [](const CatalogEntry&) { return std::string("Couldn't find tool in the downloaded archive."); }, ""});
  cases.push_back({"plainhttp", [](const CatalogEntry&) {},
                   [&plain](const CatalogEntry&) {
                     return "Download failed: only https downloads are allowed, not " + plain.url("/plainhttp.zip");
                   },
                   plain.url("/plainhttp.zip")});
  cases.push_back({"tohttp",
                   [this, &plain](const CatalogEntry& e) {
                     server_.serve("/" + e.id + ".zip", Reply(302).with_headers({{"Location", plain.url("/x.zip")}}));
                   },
                   [&plain](const CatalogEntry&) {
                     return "Download failed: refused to follow the redirect to " + plain.url("/x.zip") +
                            ": an https request only follows https";
                   },
                   ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto e = add_entry(c.id);
    if (!c.url_override.empty()) {
      auto list = load_custom_catalog();
      list.back().download_url = c.url_override;
      ASSERT_TRUE(save_custom_packages(list));
      e.download_url = c.url_override;
    }
    c.serve(e);
    const size_t before = events_.events().size();
    auto row = wait(install_package(c.id));
    ASSERT_FALSE(row);
    if (c.error) {
      EXPECT_EQ(row.error(), c.error(e));
    } else {
      EXPECT_TRUE(row.error().starts_with("Download failed: ")) << row.error();
    }
    const auto events = progress(before);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), event(c.id, "downloading"));
    EXPECT_EQ(events.back(), install_progress_payload(c.id, "error", 0, 0, row.error()));
    expect_no_leftovers(c.id);
    EXPECT_FALSE(fs::exists(root() / "packages" / c.id));
  }
  EXPECT_TRUE(load_installed().empty());
}

TEST_F(InstallerTest, AFailedReinstallKeepsTheEarlierInstallationAndASuccessfulOneReplacesIt) {
  const auto e = add_entry("again", "tool");
  serve_archive(e, {{"tool", "one", 0755}, {"old-only", "x", 0644}});
  auto first = wait(install_package("again"));
  ASSERT_TRUE(first) << first.error();

  server_.serve("/again.zip", Reply().with_body("garbage"));
  ASSERT_FALSE(wait(install_package("again")));
  EXPECT_EQ(read_text(root() / "packages/again/tool"), "one");
  EXPECT_EQ(load_installed(), std::vector<InstalledPackage>{*first});

  // Another package's row stays before the reinstalled one, which moves to the end.
  auto other = add_entry("other", "tool");
  serve_archive(other, {{"tool", "o", 0755}});
  ASSERT_TRUE(wait(install_package("other")));
  serve_archive(e, {{"tool", "two", 0755}});
  auto second = wait(install_package("again"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_text(root() / "packages/again/tool"), "two");
  EXPECT_FALSE(fs::exists(root() / "packages/again/old-only"));
  const auto rows = load_installed();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].catalog_id, "other");
  EXPECT_EQ(rows[1], *second);
  EXPECT_FALSE(fs::exists(root() / "packages/.again.previous"));
}

TEST_F(InstallerTest, RefusalsBeforeTheRequestSendNoEventAndTouchNothing) {
  for (const std::string id : {"../escape", "a/b", "c:d", "."}) add_entry(id);
  auto local = entry("php-local", ServiceKind::Php, "8.2.1");
  local.name = "PHP";
  local.source = "local";
  auto list = load_custom_catalog();
  list.push_back(local);
  ASSERT_TRUE(save_custom_packages(list));

  const std::pair<std::string, std::string> cases[] = {
      {"nope", "Unknown package \"nope\" for this platform"},
      {"php-local", "PHP 8.2.1 points at a folder on disk. Remove it and add the folder again."},
      {"../escape", "Package id \"../escape\" can't be installed: it must be a plain folder name."},
      {"a/b", "Package id \"a/b\" can't be installed: it must be a plain folder name."},
      {"c:d", "Package id \"c:d\" can't be installed: it must be a plain folder name."},
      {".", "Package id \".\" can't be installed: it must be a plain folder name."},
  };
  for (const auto& [id, error] : cases) EXPECT_EQ(wait(install_package(id)), fail(error)) << id;
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fs::exists(root() / "downloads"));
  EXPECT_FALSE(fs::exists(root() / "packages"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InstallerTest, ASecondInstallOfTheSameIdIsRefusedWhileTheFirstRuns) {
  const auto e = add_entry("slow", "tool");
  make_archive(archive_file("slow.zip"), {{"tool", "x", 0755}}, "zip");
  server_.serve("/slow.zip", Reply().with_body(read_text(archive_file("slow.zip"))).with_stall(800ms));
  auto first = runtime::spawn_future(install_package("slow"));
  for (int i = 0; i < 500 && server_.count("/slow.zip") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(wait(install_package("slow")),
            fail(std::string("Test 1.0 is already being installed. Wait for that install to finish.")));
  ASSERT_TRUE(first.get());
  EXPECT_EQ(server_.count("/slow.zip"), 1u);
  // Once it has finished, the id can be installed again.
  EXPECT_TRUE(wait(install_package("slow")));
}

// What needs a package rather than an install of its own (a blueprint run, phpMyAdmin's PHP)
// joins one that runs: it answers that install's row, or installs for itself when that one left
// nothing installed.
TEST_F(InstallerTest, AJoinedInstallWaitsForTheRunningOneAndInstallsOnlyWhenThatFailed) {
  struct Case {
    const char* what;
    int first_status;
    size_t requests;
  };
  for (const Case c : {Case{"the first installs", 200, 1u}, Case{"the first fails", 500, 2u}}) {
    SCOPED_TRACE(c.what);
    const std::string id = c.first_status == 200 ? "joined" : "joined-after-failure";
    add_entry(id, "tool");
    make_archive(archive_file(id + ".zip"), {{"tool", "x", 0755}}, "zip");
    const std::string target = "/" + id + ".zip";
    const std::string body = read_text(archive_file(id + ".zip"));
    server_.serve(target, (c.first_status == 200 ? Reply().with_body(body) : Reply(c.first_status)).with_stall(800ms));
    auto first = runtime::spawn_future(install_package(id));
    for (int i = 0; i < 500 && server_.count(target) == 0; ++i) std::this_thread::sleep_for(5ms);
    // The first request has its answer chosen; a second one would get the archive.
    server_.serve(target, Reply().with_body(body));
    auto joined = runtime::spawn_future(install_or_join(id));
    const auto first_row = first.get();
    const auto joined_row = joined.get();
    ASSERT_TRUE(joined_row) << joined_row.error();
    EXPECT_EQ(bool(first_row), c.first_status == 200);
    if (first_row) {
      EXPECT_EQ(*joined_row, *first_row);
    }
    EXPECT_EQ(server_.count(target), c.requests);
    EXPECT_EQ(read_text(root() / "packages" / id / "tool"), "x");
  }
}

TEST_F(InstallerTest, AStoppedInstallEndsItsDownloadAtOnceAndLeavesNoPartialFile) {
  const auto e = add_entry("endless");
  server_.serve_endless("/endless.zip", "PK0123456789", 50ms);
  auto task = runtime::StoppableTask::start(
      [](std::string id) -> runtime::Task<void> { (void)co_await install_package(std::move(id)); }("endless"),
      "install");
  const fs::path file = root() / "downloads" / "endless.zip";
  const auto written = [&] {
    std::error_code ec;
    return fs::file_size(file, ec) > 0 && !ec;
  };
  ASSERT_TRUE(quarvo::testing::eventually(written));

  // The installer's downloads have no time limit and this one never ends: only the stop ends it,
  // and the bound only catches a stop that doesn't.
  const auto start = std::chrono::steady_clock::now();
  wait(task->stop_and_wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(server_.clients_gone(1, 60s));
  EXPECT_EQ(progress().back(), install_progress_payload("endless", "error", 0, 0, "The download was stopped."));
  EXPECT_TRUE(load_installed().empty());

  // Nothing is left claimed: the id installs at once.
  serve_archive(e, {{"tool", "x", 0755}});
  EXPECT_TRUE(wait(install_package("endless")));
}

// ---- what interrupted installs leave, put right at start-up

// The program ends between the swap's two renames: the earlier installation waits beside the
// missing package folder, and the next start puts it back (the registry still names it).
TEST_F(InstallerTest, AnInstallKilledBetweenItsRenamesGetsTheEarlierPackageBackAtTheNextStart) {
  const auto e = add_entry("again", "tool");
  serve_archive(e, {{"tool", "one", 0755}});
  ASSERT_TRUE(wait(install_package("again")));
  serve_archive(e, {{"tool", "two", 0755}});

  // The disk as a kill at that moment leaves it: a copy of the whole data root taken there.
  const fs::path killed = dir_.path() / "killed";
  testing::set_between_swap_renames([&] {
    fs::copy(root(), killed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  });
  const auto second = wait(install_package("again"));
  testing::set_between_swap_renames(nullptr);
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(fs::exists(killed / "packages" / "again"));
  ASSERT_TRUE(fs::exists(killed / "packages" / ".again.previous"));

  // The next start, on that disk (its registry naming its own folders).
  std::string registry = read_text(killed / "installed.json");
  for (size_t at; (at = registry.find(root().string())) != std::string::npos;) {
    registry.replace(at, root().string().size(), killed.string());
  }
  write_text(killed / "installed.json", registry);
  core::testing::reset_data_root();
  core::set_data_root(killed);
  ::testing::internal::CaptureStderr();
  repair_interrupted_installs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(killed / "packages" / "again" / "tool"), "one");
  EXPECT_EQ(load_installed().at(0).dir, (killed / "packages" / "again").string());
  std::vector<std::string> left;
  for (const auto& dir : {killed / "packages", killed / "downloads"}) {
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"again"});
  EXPECT_NE(err.find("put back the earlier installation of again"), std::string::npos) << err;
}

TEST_F(InstallerTest, TheStartUpClearsWhatInterruptedInstallsLeft) {
  const auto folder = [&](const std::string& name) {
    fs::create_directories(root() / "packages" / name);
    write_text(root() / "packages" / name / "file", name);
  };
  // The swap was done, only the earlier folder's removal was cut short.
  folder("done");
  folder(".done.previous");
  // The registry doesn't name it (uninstalled since): the earlier folder isn't brought back.
  folder(".gone.previous");
  // Staging folders, a plain package, and names of no install.
  folder(".half.installing");
  folder(".half.installing.hoist");
  folder("plain");
  folder(".previous");
  write_text(root() / "packages" / ".odd.previous", "a file, not a folder");
  write_text(root() / "downloads" / "half.zip", "partial");
  write_text(root() / "downloads" / "wordpress-latest.zip", "partial");
  // Blueprint tool downloads cut short, beside a kept tool and its shims.
  const fs::path tools = root() / "tools" / "bin";
  fs::create_directories(tools);
  for (const char* name : {"wp-cli.part", "composer.part", "wp-cli.phar", "wp", "wp.bat"}) write_text(tools / name, name);
  write_text(installed_file(), "[]");

  ::testing::internal::CaptureStderr();
  repair_interrupted_installs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root() / "packages")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".odd.previous", ".previous", "done", "plain"}));
  EXPECT_TRUE(fs::is_empty(root() / "downloads"));
  std::vector<std::string> kept_tools;
  for (const auto& entry : fs::directory_iterator(tools)) kept_tools.push_back(entry.path().filename().string());
  std::sort(kept_tools.begin(), kept_tools.end());
  EXPECT_EQ(kept_tools, (std::vector<std::string>{"wp", "wp-cli.phar", "wp.bat"}));
  EXPECT_EQ(err, "[quarvo] interrupted installs: removed 8 leftover folders and downloads\n");

  // A registry that can't be read can't tell: the earlier folder waits.
  folder(".kept.previous");
  write_text(installed_file(), "[{");
  ::testing::internal::CaptureStderr();
  repair_interrupted_installs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(root() / "packages" / ".kept.previous" / "file"));
}

// ---- placing

class PlacingTest : public testing::PackagesTest {
 protected:
  fs::path staging() const { return root() / "packages" / ".x.installing"; }
  void file(std::string_view rel) { write_text(staging() / rel, "x"); }
  CatalogEntry user_entry(std::string bin_path) {
    auto e = entry("x", ServiceKind::Php, "8.3.12", std::move(bin_path));
    auto list = load_custom_catalog();
    list.push_back(e);
    EXPECT_TRUE(save_custom_packages(list));
    return e;
  }
  static CatalogEntry builtin_entry(std::string bin_path) {
    auto e = entry("x", ServiceKind::Php, "8.3.12", std::move(bin_path));
    e.source = "builtin";
    return e;
  }
};

TEST_F(PlacingTest, InPlaceNothingChanges) {
  file("bin/php");
  auto e = user_entry("bin/php.exe");
  const auto before = read_text(custom_file());
  ASSERT_EQ(finish_extracted_package(e, staging()), Status());
  EXPECT_EQ(read_text(custom_file()), before);
}

TEST_F(PlacingTest, ASingleTopFolderIsFlattenedForABuiltInEntry) {
  file("php-8.3.12/php");
  file("php-8.3.12/ext/php_curl.dll");
  ASSERT_EQ(finish_extracted_package(builtin_entry("php.exe"), staging()), Status());
  EXPECT_TRUE(fs::exists(staging() / "php"));
  EXPECT_TRUE(fs::exists(staging() / "ext/php_curl.dll"));
  EXPECT_FALSE(fs::exists(staging() / "php-8.3.12"));
  EXPECT_FALSE(fs::exists(custom_file()));
}

TEST_F(PlacingTest, ASecondTopEntryStopsTheFlatteningAndAUserEntryLearnsThePath) {
  file("php-8.3.12/php");
  file("README");
  EXPECT_EQ(finish_extracted_package(builtin_entry("php.exe"), staging()),
            fail(std::string("Couldn't find php in the downloaded archive.")));
  ASSERT_EQ(finish_extracted_package(user_entry("php.exe"), staging()), Status());
  EXPECT_EQ(load_custom_catalog().front().bin_path, "php-8.3.12/php");
}

TEST_F(PlacingTest, TheNameMatchesWithoutCaseAndIsStoredAsListed) {
  file("tool-2/bin/Tool");
  ASSERT_EQ(finish_extracted_package(user_entry("tool.exe"), staging()), Status());
  EXPECT_EQ(load_custom_catalog().front().bin_path, "bin/Tool");
  EXPECT_TRUE(fs::exists(staging() / "bin/Tool"));
}

TEST_F(PlacingTest, TheSearchGoesFourLevelsDeep) {
  file("a/b/c/d/e/tool");
  file("z/w");
  EXPECT_EQ(finish_extracted_package(user_entry("bin/tool.exe"), staging()),
            fail(std::string("Couldn't find tool in the downloaded archive.")));
  file("a/b/c/d/tool");
  ASSERT_EQ(finish_extracted_package(user_entry("bin/tool.exe"), staging()), Status());
  EXPECT_EQ(load_custom_catalog().front().bin_path, "a/b/c/d/tool");
}

TEST_F(PlacingTest, ALinkToAFolderAtTheTopIsNeverFlattened) {
  file("../real/php");
  fs::create_directories(staging());
  fs::create_directory_symlink(root() / "packages/real", staging() / "top");
  EXPECT_EQ(finish_extracted_package(builtin_entry("php.exe"), staging()),
            fail(std::string("Couldn't find php in the downloaded archive.")));
}

}  // namespace
}  // namespace quarvo::packages
