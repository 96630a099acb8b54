// The main of the servers tests. Servers refuse to run as root (PostgreSQL) or behave otherwise
// there, so when started as root the tests drop to the unprivileged user that scripts/install-deps
// creates (QUARVO_TEST_USER, default quarvo-test) before anything else runs: every data root and
// project folder they make is then that user's own. Started by anyone else, they run as that user.
// The one binary whose tests are about Quarvo run as root is built with QUARVO_SERVERS_STAY_ROOT
// (quarvo_test's AS_ROOT) and keeps root.
//
// A server a test kills outright leaves what it would have removed itself: a PostgreSQL killed
// in its initialisation (a quit at that moment) keeps its System V segment. So the test process
// ends by removing the segments of this user that were made while it ran and that nothing holds
// any more (none attached, the process that made it gone): another test's live server never
// matches, its segment is attached from the moment it is made. PostgreSQL's dynamic segments
// (/dev/shm/PostgreSQL.*) go the same way when one is killed at any moment: those of this user
// made while the test ran that no live process maps go too (a live server maps each of its own
// from the moment it is made, but for the instant between making and mapping it, which a segment
// a few seconds old is past).
//
// Started as root, it first keeps a helper that starts programs as a second user (nobody) for
// the tests of what other users reach (second_user.hpp).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "second_user.hpp"

namespace {

int drop_root() {
  if (::geteuid() != 0) return 0;
#ifdef QUARVO_SERVERS_STAY_ROOT
  // The tests of a Quarvo run as root stay root (their binary is built with this main).
  return 0;
#endif
  const char* name = std::getenv("QUARVO_TEST_USER");
  const std::string user = name != nullptr && *name != '\0' ? name : "quarvo-test";
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    std::fprintf(stderr,
                 "The servers tests run as the user %s when started as root, and there is no such user. "
                 "Run scripts/install-deps as root to create it.\n",
                 user.c_str());
    return 1;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string home = pw->pw_dir;
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::setuid(0) == 0) {
    std::perror("dropping to the test user");
    return 1;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", user.c_str(), 1);
  ::setenv("LOGNAME", user.c_str(), 1);
  // Folders of root's own (its tool caches, say) are no use to this user.
  ::unsetenv("XDG_RUNTIME_DIR");
  return 0;
}

bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// /proc/sysvipc/shm: key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime ...
void remove_left_segments(std::time_t since) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    long key = 0, shmid = 0, perms = 0, size = 0, cpid = 0, lpid = 0, nattch = 0, uid = 0;
    long gid = 0, cuid = 0, cgid = 0, atime = 0, dtime = 0, ctime = 0;
    if (!(row >> key >> shmid >> perms >> size >> cpid >> lpid >> nattch >> uid >> gid >> cuid >> cgid >> atime >>
          dtime >> ctime)) {
      continue;
    }
    if (static_cast<uid_t>(uid) != ::getuid() || nattch != 0 || ctime < since || !process_gone(cpid)) continue;
    ::shmctl(static_cast<int>(shmid), IPC_RMID, nullptr);
  }
}

// The /dev/shm files that a live process of this user maps (those of others can't be read, and
// their files aren't ours to remove).
std::set<std::string> mapped_shm_files() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream maps(entry.path() / "maps");
    std::string line;
    while (std::getline(maps, line)) {
      const auto at = line.find("/dev/shm/");
      if (at != std::string::npos) out.insert(line.substr(at, line.find(" (deleted)", at) - at));
    }
  }
  return out;
}

void remove_left_dynamic_segments(std::time_t since) {
  const std::time_t settled = std::time(nullptr) - 2;
  std::error_code ec;
  std::vector<std::filesystem::path> candidates;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (!entry.path().filename().string().starts_with("PostgreSQL.")) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (st.st_ctime < since || st.st_ctime > settled) continue;
    candidates.push_back(entry.path());
  }
  if (candidates.empty()) return;
  const auto mapped = mapped_shm_files();
  for (const auto& path : candidates) {
    if (!mapped.contains(path.string())) std::filesystem::remove(path, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before the drop: the helper that runs programs as a second user stays root.
  quarvo::testing::start_second_user_runner();
  if (const int failed = drop_root(); failed != 0) return failed;
  const std::time_t started = std::time(nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  remove_left_segments(started);
  remove_left_dynamic_segments(started);
  return result;
}
