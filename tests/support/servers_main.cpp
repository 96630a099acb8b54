// The main of the servers tests. Servers refuse to run as root (PostgreSQL) or behave otherwise
// there, so when started as root the tests drop to the unprivileged user that scripts/install-deps
// creates (QUARVO_TEST_USER, default quarvo-test) before anything else runs: every data root and
// project folder they make is then that user's own. Started by anyone else, they run as that user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

int drop_root() {
  if (::geteuid() != 0) return 0;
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

}  // namespace

int main(int argc, char** argv) {
  if (const int failed = drop_root(); failed != 0) return failed;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
