// One Quarvo per data root, through the real binary: while one runs (here headless, creating
// environments), a second headless start on its data root says who holds it and ends with 1, and a
// second start of the window program asks the running one for its window and ends with 0; neither
// touches anything of the first run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quarvo::testing::IpcSession;
using quarvo::testing::run_environment;
using quarvo::testing::TempDir;

const fs::path kQuarvo = QUARVO_BINARY;

TEST(DataRootLock, ASecondStartEndsAtOnceAndTheFirstRunKeepsAllItsWork) {
  TempDir dir;
  const fs::path root = dir / "data" / "quarvo";
  fs::create_directories(root);
  std::ofstream(root / "settings.json") << Json{{"proxyPort", quarvo::testing::free_port()}}.dump();
  IpcSession first(kQuarvo, run_environment(dir.path()));
  ASSERT_TRUE(first.call("envs_list").contains("ok")) << first.stderr_text();
  // What a start-up would put right if the run that made it had ended: a creation of the first
  // run's that hasn't saved yet.
  const fs::path unsaved = root / "projects" / "in-flight";
  quarvo::testing::write_text(unsaved / ".quarvo" / "creating.json", R"({"template":"blank","name":"x","slug":"x"})");

  // The creations are held in their work while the second starts run: each first makes sure
  // environments.json's temporary file can be written (under the store's lock, so one at a time),
  // and a FIFO in that file's place keeps the first one's open waiting for a reader, which the
  // test opens only once both second starts have ended.
  const fs::path held = root / ("environments.json." + std::to_string(first.pid()) + ".tmp");
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  std::vector<int> ids;
  for (int i = 1; i <= 10; ++i) {
    ids.push_back(first.send(
        "envs_create",
        {{"input", {{"name", "Site " + std::to_string(i)}, {"template", "static"}, {"services", Json::array()}}}}));
  }
  const auto second = quarvo::testing::run_process(
      kQuarvo, {"--ipc-stdio"},
      R"({"id":1,"cmd":"envs_create","args":{"input":{"name":"Second","template":"static","services":[]}}})" "\n",
      run_environment(dir.path()));
  const auto window = quarvo::testing::run_process(kQuarvo, {}, "", run_environment(dir.path()));
  // Both came and went while every creation was still under way.
  for (const int id : ids) EXPECT_FALSE(first.answered(id)) << id;
  // The reader stays open until the creation has come for the FIFO (it removes the file after
  // its check), whenever it gets there.
  const int reader = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(quarvo::testing::eventually([&] { return !fs::exists(held); }, std::chrono::seconds(30)));
  ::close(reader);

  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "Another Quarvo (process " + std::to_string(first.pid()) +
                            ") is already running on the data root " + root.string() + ".\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(window.exit_code, 0) << window.err;
  EXPECT_EQ(window.err, "");

  std::set<std::string> created;
  for (const int id : ids) {
    const Json answer = first.answer(id);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    created.insert(answer["ok"].value("id", ""));
  }
  EXPECT_EQ(created.size(), 10u);
  const Json listed = first.call("envs_list");
  ASSERT_EQ(listed["ok"].size(), 10u) << listed.dump();
  for (const auto& env : listed["ok"]) {
    EXPECT_TRUE(created.contains(env.value("id", ""))) << env.dump();
    EXPECT_TRUE(fs::is_regular_file(fs::path(env.value("path", "")) / "public" / "index.html")) << env.dump();
  }
  EXPECT_TRUE(fs::exists(unsaved / ".quarvo" / "creating.json"));
  first.close_input();
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(10)), 0);

  // Once it has ended, the next start is the data root's holder.
  const auto next = quarvo::testing::run_ipc_script(kQuarvo, R"({"id":1,"cmd":"envs_list"})" "\n",
                                                    run_environment(dir.path()));
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(Json::parse(next.out)["ok"].size(), 10u) << next.out;
}

// The lock belongs to the data root itself: while the first Quarvo runs, its quarvo.lock removed,
// or replaced by another file, changes nothing. A second start is still refused (it can't name
// the holder's process any more), and every one of 40 creations that the first was asked for at
// once, while it happened, is kept, also by the next run.
TEST(DataRootLock, TheLockHoldsWhateverBecomesOfItsFile) {
  constexpr int kCreations = 40;
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> change;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"replaced",
       [](const fs::path& file) {
         quarvo::testing::write_text(file.parent_path() / "another", "someone else's file\n");
         fs::rename(file.parent_path() / "another", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "data" / "quarvo";
    IpcSession first(kQuarvo, run_environment(dir.path()));
    ASSERT_TRUE(first.call("envs_list").contains("ok")) << first.stderr_text();
    std::vector<int> ids;
    for (int i = 1; i <= kCreations; ++i) {
      ids.push_back(first.send(
          "envs_create",
          {{"input", {{"name", "Site " + std::to_string(i)}, {"template", "static"}, {"services", Json::array()}}}}));
    }
    c.change(root / "quarvo.lock");
    const auto second = quarvo::testing::run_process(
        kQuarvo, {"--ipc-stdio"},
        R"({"id":1,"cmd":"envs_create","args":{"input":{"name":"Second","template":"static","services":[]}}})" "\n",
        run_environment(dir.path()));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "Another Quarvo is already running on the data root " + root.string() + ".\n");
    EXPECT_EQ(second.out, "");

    std::set<std::string> created;
    for (const int id : ids) {
      const Json answer = first.answer(id);
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      created.insert(answer["ok"].value("id", ""));
    }
    EXPECT_EQ(created.size(), static_cast<size_t>(kCreations));
    first.close_input();
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.stderr_text();

    const auto next = quarvo::testing::run_ipc_script(kQuarvo, R"({"id":1,"cmd":"envs_list"})" "\n",
                                                      run_environment(dir.path()));
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const Json listed = Json::parse(next.out);
    std::set<std::string> kept;
    for (const auto& env : listed["ok"]) kept.insert(env.value("id", ""));
    EXPECT_EQ(kept, created);
  }
}

}  // namespace
}  // namespace quarvo
