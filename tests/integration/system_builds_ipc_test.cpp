// The system's own builds through the real binary: what the search may run and list (as root,
// where another user's program would run with root's rights), and what a save costs once such
// builds are installed (nothing: no program asked, no system folder listed, seen by strace).
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using quarvo::testing::IpcSession;
using quarvo::testing::ok_of;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;
using Json = nlohmann::json;

const fs::path kQuarvo = QUARVO_BINARY;

// A program that leaves the file `mark` whenever it runs, then prints `says`.
void marking_program(const fs::path& program, const fs::path& mark, const std::string& says) {
  fs::create_directories(program.parent_path());
  write_text(program, "#!/bin/sh\n: > '" + mark.string() + "'\nprintf '%s\\n' '" + says + "'\n");
  fs::permissions(program, fs::perms(0755));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The current folder of this process for a while: what a PATH's empty and relative entries name.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

TEST(SystemBuildsIpc, AsRootTheSearchRunsAndListsNothingOfARelativeEntryOrAFolderOthersCanChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a folder of another user's, and root is whom such a program would run as";
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const fs::path marks = dir / "marks";
  fs::create_directories(marks);
  const fs::path cwd = dir / "cwd";
  struct Place {
    std::string what;
    std::string entry;  // as PATH names it
    fs::path folder;    // where that is
  };
  const std::vector<Place> places = {
      {"an empty entry", "", cwd},
      {"a relative entry", "bin", cwd / "bin"},
      {"a folder of another user's", (dir / "theirs").string(), dir / "theirs"},
      {"a folder of root's that others can write", (dir / "open").string(), dir / "open"},
  };
  std::string path;
  for (size_t i = 0; i < places.size(); ++i) {
    const fs::path folder = places[i].folder;
    // Each would be taken for a MongoDB (Debian has none) and a PHP of another series.
    marking_program(folder / "mongod", marks / (std::to_string(i) + "-mongod"), "db version v9.9.9");
    marking_program(folder / "php", marks / (std::to_string(i) + "-php"), "9.9");
    path += places[i].entry + ":";
  }
  for (const auto& p : {dir / "theirs", dir / "theirs" / "mongod", dir / "theirs" / "php"}) {
    ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
  }
  fs::permissions(dir / "open", fs::perms(0777));
  // A folder of root's own after them on the same PATH: the search looks there, runs what it
  // finds and lists it as found through PATH, so that the test shows PATH was searched at all.
  const fs::path own = dir / "own";
  marking_program(own / "mongod", marks / "own-mongod", "db version v7.0.14");
  path += own.string() + ":" + testing::kDebianPath;

  Json catalog;
  std::string err;
  {
    const InFolder in(cwd);
    IpcSession ipc(kQuarvo, testing::run_environment(dir.path(), {{"PATH", path}}));
    catalog = ok_of(ipc.call("packages_catalog", Json::object(), std::chrono::seconds(120)));
    ipc.close_input();
    EXPECT_EQ(ipc.wait_exit(std::chrono::seconds(60)), 0);
    err = ipc.stderr_text();
  }
  ASSERT_TRUE(catalog.is_array()) << catalog.dump() << "\n" << err;
  EXPECT_EQ(names_in(marks), std::vector<std::string>{"own-mongod"}) << "PATH was " << path;
  const Json* mongodb = nullptr;
  for (const auto& e : catalog) {
    const std::string description = e.value("description", "");
    for (const auto& place : places) {
      EXPECT_EQ(description.find(place.folder.string() + "/"), std::string::npos) << place.what << ": " << e.dump();
    }
    if (e.value("id", "") == "mongodb-system") mongodb = &e;
  }
  ASSERT_NE(mongodb, nullptr) << catalog.dump();
  EXPECT_EQ(mongodb->value("description", ""), "MongoDB 7.0.14 from PATH, " + (own / "mongod").string());
}

// A program that hangs when asked its version: the listing that asks it is under way when the
// quit comes, which ends the question at once (the program killed) rather than wait for it: the
// quit is over before either wait it must beat could have run out (the question's own limit,
// 15 s, and the quit's wait for the running commands, 10 s), and nothing is left running.
TEST(SystemBuildsIpc, AQuitEndsAVersionQuestionUnderWayAndLeavesNoProgram) {
  TempDir dir;
  const fs::path asked = dir / "asked";
  const fs::path own = dir / "own";
  fs::create_directories(own);
  write_text(own / "mongod", "#!/bin/sh\necho $$ > '" + asked.string() + ".tmp'\nmv '" + asked.string() + ".tmp' '" +
                                 asked.string() + "'\nexec sleep 120\n");
  fs::permissions(own / "mongod", fs::perms(0755));
  IpcSession ipc(kQuarvo, testing::run_environment(dir.path(), {{"PATH", own.string() + ":" + testing::kDebianPath}}));
  const int listing = ipc.send("packages_catalog");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(asked) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(asked)) << "the listing never asked the program\n" << ipc.stderr_text();
  const int program = std::stoi(read_text(asked));

  const auto quit_at = std::chrono::steady_clock::now();
  ipc.send("system_quit");
  const auto exited = ipc.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(exited) << ipc.stderr_text();
  EXPECT_EQ(*exited, 0);
  // Not the question's own limit (15 s, at which it is killed anyway) ended the wait, nor the
  // quit's wait for the commands (10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(10));
  EXPECT_EQ(ipc.stderr_text().find("[quarvo] quitting while"), std::string::npos) << ipc.stderr_text();
  EXPECT_TRUE(testing::process_gone(program)) << "the program asked is still running";
  // The listing was answered (with what was known) or stopped; either way it answered.
  EXPECT_FALSE(ipc.answer(listing, std::chrono::seconds(1)).is_null());
}

// One line of strace's record (-f -ttt): the process, the time in seconds since the epoch, the call.
struct TracedCall {
  double at = 0;
  std::string call;
};

std::vector<TracedCall> traced_calls(const fs::path& file) {
  std::vector<TracedCall> out;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string pid;
    TracedCall c;
    if (!(words >> pid >> c.at)) continue;
    std::getline(words >> std::ws, c.call);
    out.push_back(std::move(c));
  }
  return out;
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every save refreshes phpMyAdmin's configuration, which names each database service with its
// package's name and version. With the system's MariaDB and PHP installed, none of that may ask a
// program or look through the system's folders: it runs under the environments' lock. Nor may the
// tools' status commands, which the page polls and which answer on the UI thread.
TEST(SystemBuildsIpc, TenSavesAndTheToolsStatusWithTheSystemsBuildsInstalledAskNoProgramAndListNoSystemFolder) {
  TempDir dir;
  const fs::path trace = dir / "trace";
  const fs::path wrapper = dir / "traced-quarvo";
  write_text(wrapper, "#!/bin/sh\nexec strace -f -ttt -y -e trace=execve,openat -o '" + trace.string() + "' '" +
                          kQuarvo.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms(0755));
  const fs::path pma = dir / "phpmyadmin";
  write_text(pma / "index.php", "<?php\n");
  const fs::path data_root = dir / "data" / "quarvo";

  double from = 0;
  double to = 0;
  {
    IpcSession ipc(wrapper, testing::run_environment(dir.path()));
    const std::string db = testing::install_system_package(ipc, "mysql");
    const std::string php = testing::install_system_package(ipc, "php");
    ASSERT_FALSE(db.empty() || php.empty());
    const auto added = ipc.call("packages_add_local",
                                {{"input", {{"kind", "phpmyadmin"}, {"dir", pma.string()}, {"version", "5.2.1"}}}});
    ASSERT_TRUE(ok_of(added).is_object()) << added.dump();
    const Json env = testing::create_environment(ipc, data_root, "blank", {{db, "MariaDB"}, {php, "PHP"}});
    ASSERT_TRUE(env.contains("id")) << env.dump();
    ASSERT_TRUE(fs::exists(pma / "config.inc.php"));

    from = epoch_seconds();
    for (int i = 0; i < 10; ++i) {
      const auto saved = ipc.call("envs_update", {{"envId", env["id"]}, {"patch", {{"name", "Shop " + std::to_string(i)}}}});
      ASSERT_EQ(ok_of(saved).value("name", ""), "Shop " + std::to_string(i)) << saved.dump();
    }
    // The tools' status commands, which answer on the UI thread, as the page polls them.
    EXPECT_EQ(ok_of(ipc.call("tools_phpmyadmin_status")).value("phpCatalogId", ""), php);
    EXPECT_TRUE(ok_of(ipc.call("tools_mail_status")).is_object());
    to = epoch_seconds();
    // The saves did their work: phpMyAdmin's configuration names the service by its package.
    const std::string config = read_text(pma / "config.inc.php");
    EXPECT_NE(config.find("Shop 9 \u00b7 MariaDB (MariaDB "), std::string::npos) << config;
    ipc.close_input();
    EXPECT_EQ(ipc.wait_exit(std::chrono::seconds(60)), 0) << ipc.stderr_text();
  }

  const auto calls = traced_calls(trace);
  const auto program_run = [](const TracedCall& c) { return c.call.starts_with("execve("); };
  const auto system_folder_listed = [&](const TracedCall& c) {
    if (!c.call.starts_with("openat(") || c.call.find("O_DIRECTORY") == std::string::npos) return false;
    // With -y the folder descriptor an openat is relative to reads "23</its/path>".
    const size_t quote = c.call.find('"');
    std::string opened = quote == std::string::npos ? "" : c.call.substr(quote + 1, c.call.find('"', quote + 1) - quote - 1);
    const size_t held = c.call.find('<');
    if (!opened.starts_with("/") && held != std::string::npos && held < quote) {
      opened = c.call.substr(held + 1, c.call.find('>', held) - held - 1) + "/" + opened;
    }
    return !opened.starts_with(dir.path().string() + "/");
  };
  // The record sees what the saves must not do: the installs asked programs and listed folders.
  const auto before = [&](const TracedCall& c) { return c.at < from; };
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return before(c) && program_run(c); }));
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return before(c) && system_folder_listed(c); }));
  std::vector<std::string> seen;
  for (const auto& c : calls) {
    if (c.at >= from && c.at <= to && (program_run(c) || system_folder_listed(c))) seen.push_back(c.call);
  }
  EXPECT_TRUE(seen.empty()) << seen.size() << " calls during the saves, the first: " << seen.front();
}

}  // namespace
}  // namespace quarvo
