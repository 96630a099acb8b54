// What the tests' own support promises where a test leans on it: the program driven over stdio is
// over only once all it wrote is read, a request it never answers fails the test with what it
// did, what a death test's child leaves is the parent's to remove, and the folders of test
// processes that are gone are swept (and no others).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "test_folders.hpp"
#include "test_support.hpp"

namespace quarvo::testing {
namespace {

using namespace std::chrono_literals;

// A program that ends its standard output first and has a last line written on standard error
// after its exit (by a child of its own that holds the stream): the exit is handed out with it.
TEST(IpcSessionExit, ComesWithTheLastWordsOnStandardError) {
  TempDir dir;
  const auto program = dir / "last-words";
  write_text(program, "#!/bin/sh\nexec >&-\n(sleep 0.3; echo 'last words' >&2) &\nexit 3\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  IpcSession ipc(program, {});
  EXPECT_EQ(ipc.wait_exit(30s), 3);
  EXPECT_EQ(ipc.stderr_text(), "last words\n");
}

// A program that tells an event and a word on standard error, then reads its requests and never
// answers: the wait for the answer fails the test with both, and hands back a refusal that says
// so, never a null for the caller to read.
TEST(IpcSessionAnswer, AMissingOneFailsWithWhatTheProgramDid) {
  TempDir dir;
  const auto program = dir / "silent";
  write_text(program,
             "#!/bin/sh\n"
             "echo '{\"event\":\"ev:hello\",\"payload\":{\"from\":\"silent\"}}'\n"
             "echo 'something went wrong' >&2\n"
             "exec cat > /dev/null\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  IpcSession ipc(program, {});
  ASSERT_TRUE(ipc.wait_event([](const IpcSession::Json& e) { return e.value("event", "") == "ev:hello"; }, 120s));
  ASSERT_TRUE(eventually([&] { return ipc.stderr_text() == "something went wrong\n"; }));

  ::testing::TestPartResultArray failures;
  IpcSession::Json got;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    got = ipc.call("envs_list", IpcSession::Json::object(), 1s);
  }
  EXPECT_EQ(got, (IpcSession::Json{{"id", 1}, {"err", "no answer to envs_list (request 1) within 1 s"}}));
  ASSERT_EQ(failures.size(), 1);
  const std::string said = failures.GetTestPartResult(0).message();
  EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
  for (const std::string part : {"no answer to envs_list (request 1) within 1 s", "Quarvo still runs",
                                 "something went wrong", R"({"event":"ev:hello","payload":{"from":"silent"}})"}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << " isn't in: " << said;
  }
  // An answer that has come is handed out, without a failure.
  EXPECT_EQ(ipc.answered(1), std::nullopt);
  ipc.close_input();
  EXPECT_EQ(ipc.wait_exit(120s), 0);
}

// Folders named by the test support (test_folder_prefix) whose process is gone are swept, those
// of a process that runs stay, and no other folder is looked into.
TEST(TestFolders, OnlyThoseOfAProcessThatIsGoneAreSwept) {
  TempDir base;
  // A pid that is gone: a child that has ended and been waited for. Should the pid be given to a
  // new process since, that process started later than the name says: gone all the same.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = "quarvo-test-" + std::to_string(child) + ".1-";
  const std::string mine = test_folder_prefix();
  ASSERT_TRUE(mine.starts_with("quarvo-test-" + std::to_string(::getpid()) + "."));

  const auto outside = base / "outside";
  std::filesystem::create_directories(outside / "kept");
  struct Case {
    std::string name;
    bool swept;
  };
  const Case cases[] = {
      {mine + "running", false},
      {"quarvo-test-" + std::to_string(::getpid()) + ".1-before-a-restart", true},  // the pid's earlier owner
      {gone + "left", true},
      {gone + "read-only", true},
      {"quarvo-test-" + std::to_string(child) + "-no-start-mark", false},
      {"quarvo-test-abc", false},
      {"quarvo-tests-" + std::to_string(child) + ".1-another-name", false},
      {"another-" + gone, false},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(base / c.name / "inside");
    write_text(base / c.name / "inside" / "key.pem", "secret\n");
  }
  // A tree a test made read-only goes too.
  std::filesystem::permissions(base / (gone + "read-only") / "inside", std::filesystem::perms::owner_read |
                                                                            std::filesystem::perms::owner_exec);
  // A link named as a gone process's folder is not followed: it and what it points at stay.
  std::filesystem::create_directory_symlink(outside, base / (gone + "link"));

  const auto removed = sweep_left_test_folders(base.path());
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(base / c.name), !c.swept) << c.name;
    EXPECT_EQ(std::find(removed.begin(), removed.end(), base / c.name) != removed.end(), c.swept) << c.name;
  }
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_symlink(base / (gone + "link")));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept"));
}

// The child runs the test from its start and ends through _Exit: the folders it makes lie in the
// parent's, which the parent removes.
TEST(DeathTestTempDirTest, TheChildsFoldersLieInTheParents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathTestTempDir children_temp;
  EXPECT_EXIT(
      {
        const TempDir made;
        std::fprintf(stderr, "made %s\n", made.path().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "made " + children_temp.path().string() + "/");
  EXPECT_FALSE(std::filesystem::is_empty(children_temp.path()));
}

}  // namespace
}  // namespace quarvo::testing
