#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

extern char** environ;

namespace quarvo::platform {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::children_of;
using quarvo::testing::write_text;

class ProcessManagement : public ::testing::Environment {
 public:
  void SetUp() override { init_process_management(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProcessManagement);

bool gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::filesystem::path sh() { return find_program("sh", path_variable()).value(); }

char state_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  return line[line.rfind(')') + 2];
}

// A program started with a plain posix_spawn, as a claimant would start one.
Result<int> spawn_sh(const std::string& script) {
  const std::string program = sh().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                          const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::string(std::strerror(rc)));
  return static_cast<int>(pid);
}

// The reaper collects the exits of detached programs and of orphans, but never that of a child
// whose claimant waits for it, even when that one exited first.
TEST(Process, TheReaperLeavesClaimedChildrenToTheirClaimant) {
  auto claimed = start_claimed_child([] { return spawn_sh("exit 3"); });
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(child_claimed(*claimed));
  ASSERT_TRUE(eventually([&] { return state_of(*claimed) == 'Z'; }));

  // Exits behind it are still collected: a detached program, and an orphan of ours.
  TempDir dir;
  auto detached = spawn_detached({sh(), {"-c", "(sleep 0.2; exit 0) & echo $! > orphan; exit 0"}, dir.path(), std::nullopt});
  ASSERT_TRUE(detached) << detached.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "orphan") && !read_text(dir / "orphan").empty(); }));
  const int orphan = std::stoi(read_text(dir / "orphan"));
  EXPECT_TRUE(eventually([&] { return gone(*detached) && gone(orphan); }));

  EXPECT_EQ(state_of(*claimed), 'Z');
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*claimed), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, *claimed);
  EXPECT_EQ(info.si_status, 3);
  release_child(*claimed);
  EXPECT_FALSE(child_claimed(*claimed));
}

// The reaper waits for SIGCHLD: with no child exiting it doesn't wake at all.
TEST(Process, TheReaperSleepsWhileNoChildExits) {
  std::filesystem::path thread;
  // The thread names itself when it starts.
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      if (read_text(t.path() / "comm") == "quarvo-signals\n") thread = t.path();
    }
    return !thread.empty();
  }));
  const auto wakeups = [&] {
    for (const auto& line : quarvo::testing::lines(read_text(thread / "status"))) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1L;
  };
  const long before = wakeups();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wakeups(), before);
}

TEST(Process, KillTreeEndsTheWholeTree) {
  auto pid = spawn_detached({sh(), {"-c", "sleep 300 & sleep 300"}, {}, std::nullopt});
  ASSERT_TRUE(pid) << pid.error();
  std::vector<int> kids;
  ASSERT_TRUE(eventually([&] {
    kids = children_of(*pid);
    return kids.size() == 2;
  })) << "the two sleeps never started";
  EXPECT_TRUE(process_alive(static_cast<uint32_t>(*pid)));
  kill_process_tree(static_cast<uint32_t>(*pid));
  EXPECT_TRUE(eventually([&] { return gone(*pid) && gone(kids[0]) && gone(kids[1]); }))
      << "left: " << !gone(*pid) << !gone(kids[0]) << !gone(kids[1]);
  EXPECT_FALSE(process_alive(static_cast<uint32_t>(*pid)));
}

TEST(Process, KillTreeTouchesOnlyLiveDescendants) {
  // Processes that aren't below us (our parent, ourselves, init) and pids that don't exist are
  // left alone.
  kill_process_tree(static_cast<uint32_t>(::getppid()));
  kill_process_tree(static_cast<uint32_t>(::getpid()));
  kill_process_tree(1);
  kill_process_tree(0);
  kill_process_tree(4000000000u);
  EXPECT_EQ(::kill(::getppid(), 0), 0);
}

TEST(Process, DetachedProgramsGetNullStreamsTheirFolderAndTheGivenEnvironment) {
  TempDir dir;
  const auto out = dir / "out.txt";
  auto pid = spawn_detached(
      {sh(),
       {"-c", "{ pwd; echo \"$QUARVO_X\"; echo \"${HOME-unset}\"; ls -l /proc/$$/fd/0 /proc/$$/fd/1 | "
              "sed 's/.*-> //'; ls /proc/$$/fd | wc -l; } > '" +
                  out.string() + "'"},
       dir.path(),
       std::vector<std::string>{"QUARVO_X=hello world", "PATH=" + path_variable()}});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return gone(*pid); }));
  const auto lines = quarvo::testing::lines(read_text(out));
  ASSERT_EQ(lines.size(), 6u) << read_text(out);
  EXPECT_EQ(lines[0], std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(lines[1], "hello world");
  EXPECT_EQ(lines[2], "unset");  // the block is the whole environment
  EXPECT_EQ(lines[3], "/dev/null");
  EXPECT_EQ(lines[4], out.string());  // standard output as the shell redirected it
  EXPECT_LE(std::stoi(lines[5]), 5);  // 0, 1, 2, the ls pipe and the folder being listed
}

TEST(Process, SpawnErrorsNameTheProgram) {
  TempDir dir;
  write_text(dir / "plain", "not a program");
  const std::pair<Command, std::string> cases[] = {
      {{"/no/such/program", {}, {}, std::nullopt},
       "Couldn't start /no/such/program: No such file or directory (os error 2)"},
      {{dir / "plain", {}, {}, std::nullopt},
       "Couldn't start " + (dir / "plain").string() + ": Permission denied (os error 13)"},
      {{sh(), {"-c", "true"}, dir / "no such folder", std::nullopt},
       "Couldn't start " + sh().string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& [command, error] : cases) {
    auto r = spawn_detached(command);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(Process, CapturedRunsCollectBothStreamsAndEndAtTheirTimeLimit) {
  auto r = run_captured({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, std::nullopt}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  // A program that keeps its streams open past the limit, with a child of its own, is killed with
  // its group.
  const auto start = std::chrono::steady_clock::now();
  r = run_captured({"/bin/sh", {"-c", "echo early; sleep 30 & sleep 30"}, {}, std::nullopt}, 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->finished);
  EXPECT_EQ(r->out, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  EXPECT_EQ(run_captured({"/nonexistent/program", {}, {}, std::nullopt}, 1s),
            fail(std::string("Couldn't start /nonexistent/program: No such file or directory (os error 2)")));
}

TEST(Process, RunAndWaitAnswersTheExitCodeWhileTheReaperRuns) {
  // The reaper collects every child nobody claims; a waited-for child must keep its exit code.
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"sleep 0.2; exit 7", 7}, {"kill -9 $$", 128 + 9}};
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      auto r = run_and_wait({"/bin/sh", {"-c", c.script}, {}, std::nullopt});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.code) << c.script;
    }
  }
  auto missing = run_and_wait({"/no/such/program", {}, {}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't start /no/such/program: No such file or directory (os error 2)");
}

// What a search by name may run: every folder and link on the way and the file itself belong to
// this user or root (root alone, as root) and can't be written by others, a folder with the
// sticky bit excepted. The cases about another user's files need root to make them.
TEST(Process, AProgramFoundByNameIsOneNobodyElseCanChange) {
  TempDir dir;
  namespace fs = std::filesystem;
  const bool root = ::geteuid() == 0;
  const passwd* nobody = ::getpwnam("nobody");
  const auto program = [](const fs::path& p, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(p.parent_path());
    write_text(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  };
  const auto folder = [](const fs::path& p, fs::perms mode) {
    fs::create_directories(p);
    fs::permissions(p, mode);
  };
  const auto give_nobody = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p; };
  struct Case {
    std::string what;
    bool needs_root;
    std::function<fs::path(const fs::path& at)> make;  // answers the program
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"a program of ours in a folder of ours", false, [&](const fs::path& at) { program(at / "bin/tool"); return at / "bin/tool"; }, true},
      {"a program its group can write", false,
       [&](const fs::path& at) { program(at / "bin/tool", fs::perms(0775)); return at / "bin/tool"; }, false},
      {"a program others can write", false,
       [&](const fs::path& at) { program(at / "bin/tool", fs::perms(0757)); return at / "bin/tool"; }, false},
      {"a folder its group can write", false, [&](const fs::path& at) {
         program(at / "bin/tool");
         folder(at / "bin", fs::perms(0775));
         return at / "bin/tool";
       }, false},
      {"a folder everyone can write", false, [&](const fs::path& at) {
         program(at / "bin/tool");
         folder(at / "bin", fs::perms(0777));
         return at / "bin/tool";
       }, false},
      {"a folder on the way that everyone can write", false, [&](const fs::path& at) {
         program(at / "open/bin/tool");
         folder(at / "open", fs::perms(0777));
         return at / "open/bin/tool";
       }, false},
      {"a folder everyone can write but that has the sticky bit, as /tmp", false, [&](const fs::path& at) {
         program(at / "tmp/tool");
         folder(at / "tmp", fs::perms(01777));
         return at / "tmp/tool";
       }, true},
      {"a link of ours to a program in a folder everyone can write", false, [&](const fs::path& at) {
         program(at / "open/tool");
         folder(at / "open", fs::perms(0777));
         fs::create_directories(at / "bin");
         fs::create_symlink(at / "open/tool", at / "bin/tool");
         return at / "bin/tool";
       }, false},
      {"a folder reached through a link, as /bin", false, [&](const fs::path& at) {
         program(at / "usr/bin/tool");
         fs::create_directory_symlink("usr/bin", at / "bin");
         return at / "bin/tool";
       }, true},
      {"a path with .. in it", false, [&](const fs::path& at) { program(at / "bin/tool"); return at / "bin/../bin/tool"; }, true},
      {"a program of another user's", true, [&](const fs::path& at) {
         program(at / "bin/tool");
         give_nobody(at / "bin/tool");
         return at / "bin/tool";
       }, false},
      {"a folder of another user's", true, [&](const fs::path& at) {
         program(at / "theirs/tool");
         give_nobody(at / "theirs");
         return at / "theirs/tool";
       }, false},
      {"a link of another user's", true, [&](const fs::path& at) {
         fs::create_directories(at / "bin");
         fs::create_symlink("/bin/sh", at / "bin/tool");
         give_nobody(at / "bin/tool");
         return at / "bin/tool";
       }, false},
      {"a link of ours to another user's program", true, [&](const fs::path& at) {
         program(at / "theirs/tool");
         give_nobody(at / "theirs/tool");
         fs::create_directories(at / "bin");
         fs::create_symlink(at / "theirs/tool", at / "bin/tool");
         return at / "bin/tool";
       }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && (!root || nobody == nullptr)) continue;
    const fs::path at = dir / std::to_string(n++);
    const fs::path tool = c.make(at);
    EXPECT_EQ(trusted_program(tool), c.trusted) << c.what;
    EXPECT_EQ(find_program("tool", tool.parent_path().string()).has_value(), c.trusted) << c.what;
  }
  EXPECT_FALSE(trusted_program("bin/tool")) << "a relative path";
  // What a package folder links to (a folder of modules, a configuration file) is read whole: a
  // folder that others can add to is no such place, sticky bit or not.
  folder(dir / "modules", fs::perms(0755));
  EXPECT_TRUE(trusted_path(dir / "modules"));
  folder(dir / "shared", fs::perms(01777));
  EXPECT_FALSE(trusted_path(dir / "shared"));
  EXPECT_FALSE(trusted_program(dir / "modules")) << "a folder is no program";
  if (!root) GTEST_SKIP() << "the cases of another user's files need root to make them";
}

TEST(Process, FindProgramOnAPath) {
  TempDir dir;
  const auto bin = dir / "bin";
  write_text(bin / "php", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "php", std::filesystem::perms::owner_all);
  write_text(bin / "notexec", "x");
  std::filesystem::create_directories(bin / "folder");
  const std::string path = "/nonexistent:" + bin.string();
  EXPECT_EQ(find_program("php", path), bin / "php");
  EXPECT_EQ(find_program("php.exe", path), bin / "php");
  EXPECT_EQ(find_program("php.EXE", path), bin / "php");
  EXPECT_FALSE(find_program("notexec", path));
  EXPECT_FALSE(find_program("folder", path));
  EXPECT_FALSE(find_program("php", "/nonexistent"));
  // An empty entry (the shell's current folder) and a relative one name no place of the user's
  // choosing: nothing is found there, whatever the current folder holds. An empty PATH has no
  // folders at all.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(find_program("php", "/nonexistent:"));
  EXPECT_FALSE(find_program("php", "bin"));
  EXPECT_FALSE(find_program("php", "./bin:/nonexistent"));
  EXPECT_FALSE(find_program("php", ""));
  std::filesystem::current_path(old_cwd);
  EXPECT_FALSE(find_program("", path));
  EXPECT_EQ(find_program((bin / "php").string(), ""), bin / "php");
  EXPECT_EQ(executable_file_name("bin/httpd.exe"), "bin/httpd");
  EXPECT_EQ(executable_file_name("node"), "node");
  EXPECT_EQ(executable_file_name(".exe"), ".exe");
}

TEST(Process, EnvironmentBlocks) {
  const std::vector<std::string> block = {"A=1", "PATH=/bin", "AB=2"};
  EXPECT_EQ(with_variable(block, "A", "x"), (std::vector<std::string>{"PATH=/bin", "AB=2", "A=x"}));
  EXPECT_EQ(with_variable(block, "A", std::nullopt), (std::vector<std::string>{"PATH=/bin", "AB=2"}));
  EXPECT_EQ(with_variable(block, "NEW", ""), (std::vector<std::string>{"A=1", "PATH=/bin", "AB=2", "NEW="}));
}

TEST(Process, ThreadWithALargeStack) {
  size_t used = 0;
  auto ok = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    // Six MiB of locals: more than a default thread's stack would take.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    used = sizeof big;
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(used, 6u * 1024 * 1024);
}

}  // namespace
}  // namespace quarvo::platform
