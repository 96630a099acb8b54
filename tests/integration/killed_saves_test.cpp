// The program killed with SIGKILL at random points while it saves, then started again: every data
// file still parses, no change it acknowledged is lost, no temporary file of a killed process is
// left beside the data files, and no project folder of a creation that never saved is left.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "json/value.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::Conversation;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;

const std::filesystem::path kQuarvo = QUARVO_BINARY;
constexpr std::string_view kShells[] = {"auto", "cmd", "gitbash", "powershell"};

class KilledSaves : public ::testing::Test {
 protected:
  // A settings file that names a shell from the start, as every one the program writes does; the
  // first run adds the test's proxy ports to it.
  KilledSaves() { quarvo::testing::write_text(root() / "settings.json", R"({"terminalShell":"auto"})"); }

  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }

  std::unique_ptr<Conversation> start() {
    return std::make_unique<Conversation>(
        kQuarvo, std::vector<std::string>{"--ipc-stdio"}, quarvo::testing::run_environment(dir_.path()));
  }

  // The answer to `id`, skipping events; none when the program stops answering.
  static std::optional<json::Value> answer(Conversation& child, int id) {
    for (;;) {
      auto line = child.next_line(120s);
      if (!line) return std::nullopt;
      auto doc = json::parse(*line);
      if (!doc) {
        ADD_FAILURE() << "not JSON: " << *line;
        return std::nullopt;
      }
      const json::Value* got = doc->find("id");
      if (got != nullptr && got->type() == json::Value::Type::Unsigned && got->as_unsigned() == static_cast<uint64_t>(id)) {
        return std::move(*doc);
      }
    }
  }

  static void kill(Conversation& child) {
    ::kill(child.pid(), SIGKILL);
    child.finish();
  }

  // Every file in the data root and the key folder that a killed save could have left.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> out;
    for (const auto& dir : {root(), dir_ / "config" / "quarvo-keys"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".tmp")) out.push_back(name);
      }
    }
    return out;
  }

  // The project folders that no environment records (a creation killed before its save made them).
  std::vector<std::string> unrecorded_projects() const {
    std::set<std::string> recorded;
    if (auto envs = records::read_envs(root() / "environments.json")) {
      for (const auto& e : *envs) recorded.insert(e.path);
    }
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root() / "projects", ec)) {
      if (!recorded.contains(e.path().string())) out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(KilledSaves, NothingAcknowledgedIsLostAndNoDebrisStays) {
  constexpr int kRounds = 24;
  constexpr int kBurst = 12;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);

  std::set<std::string> acknowledged;       // ids of environments whose creation was answered
  std::set<std::string> shells_possible = {"auto"};  // what settings.json may hold now
  int left_by_kills = 0;  // kills after which temporary files were there
  int folders_left_by_kills = 0;  // kills after which a project folder had no record

  for (int round = 0; round <= kRounds; ++round) {
    // What the killed process left behind, before the start that must clear it.
    if (!temporary_files().empty()) ++left_by_kills;
    if (!unrecorded_projects().empty()) ++folders_left_by_kills;
    auto child = start();
    ASSERT_GT(child->pid(), 0);
    // The start-up is over once a first command is answered.
    child->send(R"({"id":1,"cmd":"envs_list","args":{}})");
    auto listed = answer(*child, 1);
    ASSERT_TRUE(listed && listed->find("ok") != nullptr) << "round " << round;

    // What the killed process left: every file parses, nothing acknowledged is missing, and no
    // temporary file remains.
    EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << "round " << round;
    // Nor a project folder of a creation that never saved.
    EXPECT_EQ(unrecorded_projects(), std::vector<std::string>{}) << "round " << round;
    if (std::filesystem::exists(root() / "environments.json")) {
      const auto envs = records::read_envs(root() / "environments.json");
      ASSERT_TRUE(envs.has_value()) << "round " << round << ": environments.json doesn't parse";
      std::set<std::string> ids;
      for (const auto& e : *envs) ids.insert(e.id);
      for (const auto& id : acknowledged) EXPECT_TRUE(ids.contains(id)) << "round " << round << ": lost " << id;
    } else {
      EXPECT_TRUE(acknowledged.empty());
    }
    if (std::filesystem::exists(root() / "settings.json")) {
      auto settings = json::parse(read_text(root() / "settings.json"));
      ASSERT_TRUE(settings && settings->is_object()) << "round " << round << ": settings.json doesn't parse";
      const json::Value* shell = settings->find("terminalShell");
      ASSERT_NE(shell, nullptr);
      EXPECT_TRUE(shells_possible.contains(shell->as_string())) << "round " << round << ": " << shell->as_string();
      shells_possible = {shell->as_string()};
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "settings.json.damaged"));
    if (round == kRounds) break;

    // A burst of saves of both files, then a kill after a random number of answers and a random
    // pause, so that it lands before, in or after a save.
    const std::string shell(kShells[round % 4]);
    std::vector<std::string> requests;
    for (int i = 0; i < kBurst; ++i) {
      const int id = 100 + i;
      requests.push_back(i % 3 == 2
          ? fmt::format(R"({{"id":{},"cmd":"system_set_settings","args":{{"patch":{{"terminalShell":"{}"}}}}}})", id, shell)
          : fmt::format(R"({{"id":{},"cmd":"envs_create","args":{{"input":{{"name":"Round {} site {}","template":"{}","services":[]}}}}}})",
                        id, round, i, i % 2 == 0 ? "static" : "blank"));
    }
    for (const auto& r : requests) child->send(r);
    const int answers_before_kill = std::uniform_int_distribution<int>(0, kBurst - 1)(random);
    bool shell_acknowledged = false;
    shells_possible.insert(shell);
    for (int seen = 0; seen < answers_before_kill;) {
      auto line = child->next_line(120s);
      ASSERT_TRUE(line) << "round " << round << ": the program stopped answering";
      auto doc = json::parse(*line);
      ASSERT_TRUE(doc) << *line;
      const json::Value* id = doc->find("id");
      if (id == nullptr) continue;  // an event
      ++seen;
      const json::Value* ok = doc->find("ok");
      ASSERT_NE(ok, nullptr) << *line;
      const size_t index = id->as_unsigned() - 100;
      if (index % 3 == 2) {
        shell_acknowledged = true;
      } else {
        acknowledged.insert(ok->find("id")->as_string());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    kill(*child);
    if (shell_acknowledged) shells_possible = {shell};
  }

  // Not a condition of the test (the kills land at random), but a measure of what it covered.
  RecordProperty("kills_that_left_temporary_files", left_by_kills);
  RecordProperty("kills_that_left_project_folders", folders_left_by_kills);
  std::printf("%d of %d kills left temporary files and %d a project folder without a record, all removed at the "
              "next start\n",
              left_by_kills, kRounds, folders_left_by_kills);
}

// True once a start has said (within a minute) that it finished one removal an earlier run began.
bool says_it_finished_one_removal(const quarvo::testing::IpcSession& start) {
  return quarvo::testing::eventually(
      [&] {
        return start.stderr_text().find("[quarvo] finished removing 1 folder that an interrupted removal left\n") !=
               std::string::npos;
      },
      60s);
}

// Quarvo killed while it deletes a removed environment's project folder of 30,000 files. The
// folder left its path in one step before the deletion began, so no half-deleted folder is left
// there; the next start finishes the deletion and says so, and a new environment of the same name
// gets a folder of its own, with its starter files alone.
TEST(KilledRemovals, TheNextStartFinishesAnInterruptedRemoval) {
  constexpr int kFolders = 100;
  constexpr int kFilesEach = 300;
  TempDir dir;
  const auto root = dir / "data" / "quarvo";
  const quarvo::testing::IpcSession::Env env = quarvo::testing::run_environment(dir.path());
  const nlohmann::json input = {{"name", "Big Site"}, {"template", "static"}, {"services", nlohmann::json::array()}};
  const auto left_aside = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / "removing", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  };
  // A kill lands in the middle of the deletion as a rule; where one came after its end, again.
  for (int round = 1; round <= 5; ++round) {
    std::filesystem::path project;
    {
      quarvo::testing::IpcSession ipc(kQuarvo, env);
      const auto made = ipc.call("envs_create", {{"input", input}});
      ASSERT_TRUE(made.contains("ok")) << made.dump();
      project = made["ok"].value("path", "");
      for (int f = 0; f < kFolders; ++f) {
        const auto folder = project / fmt::format("stale-{}", f);
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFilesEach; ++i) std::ofstream(folder / fmt::format("file-{}", i)) << "x";
      }
      ipc.send("envs_remove", {{"envId", made["ok"].value("id", "")}, {"deleteFiles", true}});
      // The folder leaves its path the moment the deletion begins.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::filesystem::exists(project) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::kill(ipc.pid(), SIGKILL);
      ASSERT_EQ(ipc.wait_exit(10s), -1);
      ASSERT_FALSE(std::filesystem::exists(project)) << "round " << round;
    }
    if (left_aside().empty()) continue;  // the deletion was over before the kill
    ASSERT_EQ(left_aside().size(), 1u);

    quarvo::testing::IpcSession next(kQuarvo, env);
    const auto listed = next.call("envs_list");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"].size(), 0u) << listed.dump();
    EXPECT_TRUE(says_it_finished_one_removal(next)) << next.stderr_text();
    EXPECT_TRUE(left_aside().empty());

    const auto again = next.call("envs_create", {{"input", input}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"].value("path", ""), project.string());
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(project)) {
      if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), project).string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"public/index.html"});
    next.close_input();
    EXPECT_EQ(next.wait_exit(10s), 0) << next.stderr_text();
    return;
  }
  FAIL() << "no kill of 5 landed before the end of the deletion";
}

// Quarvo killed while it deletes a removed environment's project folder of 30,000 files that can't
// leave its path (it lies in a folder the user can't write, so it can't be moved aside). The
// removal is recorded before anything is deleted; the next start finishes it and says so, and a
// new environment of the same folder, asked for at once, waits for that end and gets its starter
// files alone. Run by root, Quarvo runs as the servers tests' user, whose rights the folder's
// mode binds.
TEST(KilledRemovals, AFolderThatCantBeMovedAsideIsRecordedFirstAndTheNextStartFinishesIt) {
  constexpr int kFolders = 100;
  constexpr int kFilesEach = 300;
  TempDir dir;
  const auto root = dir / "data" / "quarvo";
  const auto parent = dir / "kept";
  const auto project = parent / "big-site";
  const quarvo::testing::IpcSession::Env env = quarvo::testing::run_environment(dir.path());
  const quarvo::testing::OwnRightsRun as_user(kQuarvo, dir.path());
  if (as_user.skip()) GTEST_SKIP() << *as_user.skip();
  nlohmann::json input = {
      {"name", "Big Site"}, {"template", "static"}, {"services", nlohmann::json::array()}, {"path", project.string()}};
  // The records of removals under way (a folder deleted where it is has one of its own).
  const auto records = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / "removing", ec)) {
      if (e.path().filename().string().ends_with(".in-place")) out.push_back(e.path().filename().string());
    }
    return out;
  };
  const auto entries_in = [](const std::filesystem::path& folder) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const auto files_in = [](const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;  // a file the deletion takes meanwhile
      if (it->is_regular_file(gone)) out.push_back(it->path().lexically_relative(folder).string());
    }
    return out;
  };
  struct Writable {
    std::filesystem::path folder;
    ~Writable() { std::filesystem::permissions(folder, std::filesystem::perms(0755)); }
  };
  // A kill lands in the middle of the deletion as a rule; where one came after its end, again.
  for (int round = 1; round <= 5; ++round) {
    std::filesystem::create_directories(parent);
    as_user.own(dir.path());
    {
      quarvo::testing::IpcSession ipc(as_user.program(), env);
      const auto made = ipc.call("envs_create", {{"input", input}});
      ASSERT_TRUE(made.contains("ok")) << made.dump() << ipc.stderr_text();
      for (int f = 0; f < kFolders; ++f) {
        const auto folder = project / fmt::format("stale-{}", f);
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFilesEach; ++i) std::ofstream(folder / fmt::format("file-{}", i)) << "x";
      }
      as_user.own(project);
      std::filesystem::permissions(parent, std::filesystem::perms(0555));
      const Writable again{parent};
      ipc.send("envs_remove", {{"envId", made["ok"].value("id", "")}, {"deleteFiles", true}});
      // The record is on the disk before the first file goes (the deletion takes the folder's
      // entries one by one: one gone shows it began).
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (records().empty() && entries_in(project) == kFolders + 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::kill(ipc.pid(), SIGKILL);
      ASSERT_EQ(ipc.wait_exit(10s), -1);
      ASSERT_EQ(records().size(), 1u) << "no record of the removal was written before its deletion began; "
                                      << files_in(project).size() << " files left";
    }
    const size_t left = files_in(project).size();
    if (left == 0) {
      std::filesystem::permissions(parent, std::filesystem::perms(0755));
      std::filesystem::remove_all(root / "removing");
      std::filesystem::remove_all(project);
      continue;  // the deletion was over before the kill
    }
    ASSERT_TRUE(std::filesystem::is_directory(project));
    std::filesystem::permissions(parent, std::filesystem::perms(0555));
    const Writable writable{parent};

    quarvo::testing::IpcSession next(as_user.program(), env);
    // At once: the new environment's folder waits for the deletion's end.
    input["name"] = "Big Site Again";
    const auto created = next.call("envs_create", {{"input", input}}, 120s);
    ASSERT_TRUE(created.contains("ok")) << created.dump() << next.stderr_text();
    EXPECT_EQ(created["ok"].value("path", ""), project.string());
    EXPECT_EQ(files_in(project), std::vector<std::string>{"public/index.html"}) << left << " files were left";
    EXPECT_TRUE(says_it_finished_one_removal(next)) << next.stderr_text();
    EXPECT_TRUE(records().empty());
    const auto listed = next.call("envs_list");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"].size(), 1u) << listed.dump();
    next.close_input();
    EXPECT_EQ(next.wait_exit(10s), 0) << next.stderr_text();
    return;
  }
  FAIL() << "no kill of 5 landed before the end of the deletion";
}

}  // namespace
}  // namespace quarvo
