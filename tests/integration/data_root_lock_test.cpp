// One Quarvo per data root, through the real binary: while one runs (here headless, creating
// environments), a second headless start on its data root says who holds it and ends with 1, and a
// second start of the window program asks the running one for its window and ends with 0; neither
// touches anything of the first run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// The ids of the environments that a start of its own on the test's data root lists (none, and a
// failure, when it doesn't end with 0).
std::set<std::string> ids_listed_by_a_new_start(const fs::path& dir) {
  const auto next = quarvo::testing::run_ipc_script(kQuarvo, R"({"id":1,"cmd":"envs_list"})" "\n",
                                                    run_environment(dir));
  std::set<std::string> ids;
  if (next.exit_code != 0) {
    ADD_FAILURE() << next.err;
    return ids;
  }
  const Json listed = Json::parse(next.out);
  for (const auto& env : listed["ok"]) ids.insert(env.value("id", ""));
  return ids;
}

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
// or replaced by a file that names another live process, changes nothing. A second start is still
// refused and names the real holder (the system tells it, not the file), and every one of 40
// creations that the first was asked for at once, while it happened, is kept, also by the next run.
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
         quarvo::testing::write_text(file.parent_path() / "another", "1\n");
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
    EXPECT_EQ(second.err, "Another Quarvo (process " + std::to_string(first.pid()) +
                              ") is already running on the data root " + root.string() + ".\n");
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

    EXPECT_EQ(ids_listed_by_a_new_start(dir.path()), created);
  }
}

// The folders and files under `from` copied to `to` (a socket, Quarvo's channel, left out; a
// temporary file that a write still under way renames meanwhile too).
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from);
    std::error_code gone;
    if (it->is_directory(gone)) {
      fs::create_directories(target);
    } else if (it->is_regular_file(gone)) {
      fs::copy_file(it->path(), target, gone);
    }
  }
}

// Every file and folder under `dir`, by its path inside it (nothing when it doesn't exist).
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

std::set<std::string> env_ids_in(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& env : Json::parse(quarvo::testing::read_text(root / "environments.json"))) {
    out.insert(env.value("id", ""));
  }
  return out;
}

// The data root renamed away while Quarvo runs (with nothing, or a copy, left at its path): every
// write from then on is refused with a sentence that says where the data went, and nothing is
// made at the old path, so a second start there is a start of its own (afresh, or on the copy)
// that meets nothing of the first. Of 20 creations asked for at once, the folder moved once the
// fourth has been answered, each acknowledged one is in the folder the first locked (with its
// project folder), each other one was refused with the sentence; once the folder is back, the
// next start has them all.
TEST(DataRootLock, AFolderMovedAwayWhileQuarvoRunsGetsEveryAcknowledgedChangeAndNothingIsWrittenAtItsOldPath) {
  constexpr int kCreations = 20;
  const Json input = {{"template", "static"}, {"services", Json::array()}};
  const auto named = [&](const std::string& name) {
    Json in = input;
    in["name"] = name;
    return Json{{"input", in}};
  };
  for (const bool copy_left : {false, true}) {
    SCOPED_TRACE(copy_left ? "a copy put in its place" : "nothing left in its place");
    TempDir dir;
    const fs::path root = dir / "data" / "quarvo";
    const fs::path moved = dir / "data" / "moved-away";
    IpcSession first(kQuarvo, run_environment(dir.path()));
    std::set<std::string> acknowledged;
    for (const std::string name : {"Before 1", "Before 2"}) {
      const Json made = first.call("envs_create", named(name));
      ASSERT_TRUE(made.contains("ok")) << made.dump() << first.stderr_text();
      acknowledged.insert(made["ok"].value("id", ""));
    }
    std::vector<int> ids;
    for (int i = 1; i <= kCreations; ++i) ids.push_back(first.send("envs_create", named("Site " + std::to_string(i))));
    // The move comes while they are under way: once the fourth has been answered.
    ASSERT_FALSE(first.answer(ids[3]).is_null());
    fs::rename(root, moved);
    std::set<std::string> copied;
    std::set<std::string> copied_envs;
    if (copy_left) {
      copy_folder(moved, root);
      copied = listing(root);
      copied_envs = env_ids_in(root);
    }
    const std::string sentence = "Quarvo's data folder " + root.string() + " was moved to " +
                                 fs::canonical(moved).string() +
                                 " while Quarvo was running, so nothing more is read or saved there. Move it back, or "
                                 "quit Quarvo and start it again.";
    int refused = 0;
    for (const int id : ids) {
      const Json answer = first.answer(id);
      if (answer.contains("ok")) {
        acknowledged.insert(answer["ok"].value("id", ""));
        EXPECT_TRUE(answer["ok"].value("path", "").starts_with((root / "projects").string())) << answer.dump();
      } else {
        EXPECT_EQ(answer.value("err", ""), sentence) << answer.dump();
        ++refused;
      }
    }
    EXPECT_EQ(first.call("envs_create", named("After")).value("err", ""), sentence);
    EXPECT_EQ(first.call("envs_list").value("err", ""), sentence);
    RecordProperty(copy_left ? "refused_with_a_copy" : "refused_moved", refused);
    std::printf("%s: %d of %d creations refused\n", copy_left ? "a copy in its place" : "nothing in its place", refused,
                kCreations);

    // Nothing at the old path: no folder, or the copy as it was made.
    EXPECT_EQ(listing(root), copied);
    // The folder the first locked holds every acknowledged creation, with its project folder.
    EXPECT_EQ(env_ids_in(moved), acknowledged);
    for (const auto& env : Json::parse(quarvo::testing::read_text(moved / "environments.json"))) {
      const fs::path project = moved / fs::relative(env.value("path", ""), root);
      EXPECT_TRUE(fs::is_regular_file(project / "public" / "index.html")) << env.dump();
    }

    // A second start on the path is the holder of what is there now.
    IpcSession second(kQuarvo, run_environment(dir.path()));
    const Json listed = second.call("envs_list");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump() << second.stderr_text();
    EXPECT_EQ(listed["ok"].size(), copied_envs.size()) << listed.dump();
    const Json own = second.call("envs_create", named("Second"));
    ASSERT_TRUE(own.contains("ok")) << own.dump();
    EXPECT_EQ(first.call("envs_create", named("Late")).value("err", ""), sentence);
    std::set<std::string> at_path = copied_envs;
    at_path.insert(own["ok"].value("id", ""));
    EXPECT_EQ(env_ids_in(root), at_path);
    second.close_input();
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0) << second.stderr_text();
    first.close_input();
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.stderr_text();

    // The folder moved back: the next start has every creation the first acknowledged.
    fs::remove_all(root);
    fs::rename(moved, root);
    EXPECT_EQ(ids_listed_by_a_new_start(dir.path()), acknowledged);
  }
}

}  // namespace
}  // namespace quarvo
