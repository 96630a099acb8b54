// What the tests' own support promises where a test leans on it: the program driven over stdio is
// over only once all it wrote is read, and what a death test's child leaves is the parent's to
// remove.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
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
