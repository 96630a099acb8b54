#include <signal.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "platform/protect.hpp"
#include "platform/random.hpp"
#include "platform/sockets.hpp"
#include "platform/user_dirs.hpp"
#include "test_support.hpp"

namespace quarvo::platform {
namespace {

using quarvo::testing::ScopedEnv;
using quarvo::testing::TempDir;
using quarvo::testing::read_text;
using quarvo::testing::write_text;

TEST(Random, UuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TempFiles, TheWriterOfOurOwnNames) {
  constexpr std::string_view targets[] = {"environments.json", "settings.json"};
  const std::pair<std::string_view, std::optional<unsigned long>> cases[] = {
      {"environments.json.4242.tmp", 4242},
      {"settings.json.1.tmp", 1},
      {".site.conf.quarvo-4242-7.tmp", 4242},
      {".overrides.ini.quarvo-12-0.tmp", 12},
      {"environments.json.tmp", std::nullopt},        // no writer named
      {"environments.json.42x.tmp", std::nullopt},
      {"environments.json.042.tmp", std::nullopt},
      {"environments.json..tmp", std::nullopt},
      {"environments.json.4242.tmp.bak", std::nullopt},
      {"other.json.4242.tmp", std::nullopt},           // not one of the targets
      {"xenvironments.json.4242.tmp", std::nullopt},
      {"environments.json.99999999999.tmp", std::nullopt},
      {".site.conf.quarvo-4242.tmp", std::nullopt},    // the save's number is missing
      {"site.conf.quarvo-4242-7.tmp", std::nullopt},   // not hidden
      {".quarvo-4242-7.tmp", std::nullopt},
      {"environments.json", std::nullopt},
  };
  for (const auto& [name, writer] : cases) EXPECT_EQ(temp_file_writer(name, targets), writer) << name;
}

TEST(TempFiles, OnlyThoseOfEndedWritersAreRemoved) {
  TempDir dir;
  constexpr std::string_view targets[] = {"environments.json"};
  const std::string dead = "999999999";  // above any process id this system hands out
  const std::string self = std::to_string(current_pid());
  const std::string live = std::to_string(::getppid());
  for (const std::string& name : std::vector<std::string>{"environments.json." + dead + ".tmp", ".site.conf.quarvo-" + dead + "-3.tmp",
                                  "environments.json." + self + ".tmp", "environments.json." + live + ".tmp",
                                  "settings.json." + dead + ".tmp", "environments.json", "notes.txt"}) {
    write_text(dir / name, "x");
  }
  std::filesystem::create_directory(dir / ("environments.json.99999998.tmp"));  // a folder is never ours
  EXPECT_EQ(remove_dead_writers_files(dir.path(), targets), 2u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"environments.json." + self + ".tmp", "environments.json." + live + ".tmp",
                                         "settings.json." + dead + ".tmp", "environments.json", "notes.txt",
                                         "environments.json.99999998.tmp"}));
  EXPECT_EQ(remove_dead_writers_files(dir / "missing", targets), 0u);
}

TEST(Files, ReadErrorsAreOsTexts) {
  TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");
  write_text(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir / "f").value(), std::string("a\0b", 3));
}

TEST(Files, ReplaceWritesBesideAndRenames) {
  TempDir dir;
  const auto target = dir / "settings.json";
  const auto temp = pid_temp_path(target);
  EXPECT_EQ(temp.filename().string(), "settings.json." + std::to_string(current_pid()) + ".tmp");
  write_text(target, "old");
  ASSERT_TRUE(replace_file(target, temp, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(path_exists(temp));
}

TEST(Files, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  // A non-empty folder where the file should go: the rename can't replace it.
  const auto target = dir / "environments.json";
  write_text(target / "inside", "x");
  const auto temp = pid_temp_path(target);
  auto r = replace_file(target, temp, "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(path_exists(temp));
  EXPECT_EQ(read_text(target / "inside"), "x");
}

TEST(Files, FailedWriteLeavesTheTarget) {
  TempDir dir;
  const auto target = dir / "a.json";
  write_text(target, "old");
  auto r = replace_file(target, dir / "no-such-folder" / "a.json.tmp", "new");
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text(target), "old");
}

// A write cut short (a full disk; here the file-size limit, which fails the write the same way)
// leaves the target as it was and no part of the temporary file beside it, for either access.
TEST(Files, AWriteCutShortLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "environments.json";
  const auto temp = pid_temp_path(target);
  write_text(target, "old");
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  for (const FileAccess access : {FileAccess::Normal, FileAccess::OwnerOnly}) {
    rlimit small = limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = replace_file(target, temp, std::string(100'000, 'x'), access);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    EXPECT_FALSE(path_exists(temp));
    EXPECT_EQ(read_text(target), "old");
  }
  ::sigaction(SIGXFSZ, &before, nullptr);
}

TEST(Files, CreateDirsReportsTheOsError) {
  TempDir dir;
  write_text(dir / "file", "x");
  EXPECT_TRUE(create_dirs(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_dirs(dir / "a" / "b"));  // existing is fine
  EXPECT_EQ(create_dirs(dir / "file" / "sub").error(), "Not a directory (os error 20)");
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Files, FreshFilesHaveTheirAccessFromTheStart) {
  TempDir dir;
  // A wide umask must not widen an owner-only file, nor a narrow one narrow it below our mode.
  const mode_t old_mask = ::umask(0);
  struct Case {
    FileAccess access;
    mode_t mode;
  };
  for (const Case c : {Case{FileAccess::OwnerOnly, 0600}, Case{FileAccess::Normal, 0644}}) {
    const auto file = dir / "f";
    ASSERT_TRUE(write_fresh_file(file, "one", c.access));
    EXPECT_EQ(mode_of(file), c.mode);
    // An existing file, even a wider one, is replaced by a new one.
    ::chmod(file.c_str(), 0666);
    ASSERT_TRUE(write_fresh_file(file, "two", c.access));
    EXPECT_EQ(mode_of(file), c.mode);
    EXPECT_EQ(read_text(file), "two");
    std::filesystem::remove(file);
  }
  ::umask(077);
  ASSERT_TRUE(write_fresh_file(dir / "g", "x", FileAccess::Normal));
  EXPECT_EQ(mode_of(dir / "g"), 0644u);
  ::umask(old_mask);
}

// A replacement for the user alone gives the target that access whatever stood there (a wider
// file, a wider temporary file a crashed save left, a link at the temporary name), and the
// ordinary replacement keeps the platform's default.
TEST(Files, ReplacementsForTheOwnerAloneNarrowWhatTheyReplace) {
  TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  write_text(elsewhere, "keep");
  struct Case {
    const char* what;
    FileAccess access;
    std::function<void(const std::filesystem::path& target, const std::filesystem::path& temp)> before;
    mode_t mode;
  };
  const Case cases[] = {
      {"no file yet", FileAccess::OwnerOnly, [](auto&, auto&) {}, 0600},
      {"a 0644 file", FileAccess::OwnerOnly,
       [](auto& target, auto&) {
         write_text(target, "old");
         ::chmod(target.c_str(), 0644);
       },
       0600},
      {"a 0666 temporary file", FileAccess::OwnerOnly,
       [](auto&, auto& temp) {
         write_text(temp, "left by a crash");
         ::chmod(temp.c_str(), 0666);
       },
       0600},
      {"a link at the temporary name", FileAccess::OwnerOnly,
       [&](auto&, auto& temp) { std::filesystem::create_symlink(elsewhere, temp); }, 0600},
      {"the default", FileAccess::Normal,
       [](auto& target, auto&) {
         write_text(target, "old");
         ::chmod(target.c_str(), 0600);
       },
       0644},
  };
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    const auto target = dir / "environments.json";
    const auto temp = pid_temp_path(target);
    c.before(target, temp);
    ASSERT_TRUE(replace_file(target, temp, "new", c.access)) << c.what;
    EXPECT_EQ(read_text(target), "new") << c.what;
    EXPECT_EQ(mode_of(target), c.mode) << c.what;
    EXPECT_FALSE(path_exists(temp)) << c.what;
    std::filesystem::remove(target);
  }
  ::umask(old_mask);
  EXPECT_EQ(read_text(elsewhere), "keep");
}

TEST(Files, FreshFilesNeverFollowALink) {
  TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  write_text(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, dir / "key.pem.tmp");
  ASSERT_TRUE(write_fresh_file(dir / "key.pem.tmp", "secret", FileAccess::OwnerOnly));
  EXPECT_EQ(read_text(elsewhere), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "key.pem.tmp"));
  EXPECT_EQ(read_text(dir / "key.pem.tmp"), "secret");
}

TEST(Files, PrivateFolders) {
  TempDir dir;
  const mode_t old_mask = ::umask(0777);  // even a umask that takes the owner's bits
  ASSERT_TRUE(create_private_dir(dir / "a" / "b" / "ca", false));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "ca"), 0700u);

  std::filesystem::create_directories(dir / "wide");
  ::chmod((dir / "wide").c_str(), 0755);
  ASSERT_TRUE(create_private_dir(dir / "wide", false));
  EXPECT_EQ(mode_of(dir / "wide"), 0755u);  // left alone unless asked
  ASSERT_TRUE(create_private_dir(dir / "wide", true));
  EXPECT_EQ(mode_of(dir / "wide"), 0700u);

  write_text(dir / "file", "x");
  EXPECT_EQ(create_private_dir(dir / "file", true).error(), "Not a directory (os error 20)");
  EXPECT_EQ(create_private_dir(dir / "file" / "sub", false).error(), "Not a directory (os error 20)");
}

// A private file is written only into a folder of the user's own that no one else may write,
// never through a link, whatever stood at its name.
TEST(Files, PrivateFilesGoOnlyIntoTheUsersOwnFolders) {
  const TempDir dir;
  const auto fit = dir.path() / "fit";
  std::filesystem::create_directory(fit);
  ::chmod(fit.c_str(), 0700);

  // Another user's file the name was made to point at stays as it was; the file is new, 0600.
  const auto victim = dir.path() / "victim";
  write_text(victim, "precious");
  std::filesystem::create_symlink(victim, fit / "icon.png");
  ASSERT_TRUE(write_private_file_in(fit, "icon.png", "png bytes"));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(fit / "icon.png"));
  EXPECT_EQ(read_text(fit / "icon.png"), "png bytes");
  struct stat st;
  ASSERT_EQ(::stat((fit / "icon.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file already there is replaced whole.
  ASSERT_TRUE(write_private_file_in(fit, "icon.png", "new"));
  EXPECT_EQ(read_text(fit / "icon.png"), "new");

  // Folders that aren't fit: a link to a fit one, one others may write, one of another user.
  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(fit, link);
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const auto group = dir.path() / "group";
  std::filesystem::create_directory(group);
  ::chmod(group.c_str(), 0770);
  std::vector<std::pair<std::filesystem::path, std::string>> refused = {
      {link, "is no folder of its own"}, {shared, "Others may write in"}, {group, "Others may write in"}};
  if (::geteuid() == 0) {
    const auto foreign = dir.path() / "foreign";
    std::filesystem::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);  // nobody's
    refused.emplace_back(foreign, "belongs to another user");
  } else {
    refused.emplace_back("/", "belongs to another user");  // root's
  }
  for (const auto& [folder, reason] : refused) {
    const Status written = write_private_file_in(folder, "icon.png", "png bytes");
    ASSERT_FALSE(written) << folder;
    EXPECT_NE(written.error().find(reason), std::string::npos) << written.error();
    if (folder != link) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / "icon.png")) << folder;
    }
  }
  EXPECT_EQ(read_text(fit / "icon.png"), "new");  // nothing went through the link
  for (const std::string_view name : {"", ".", "..", "a/b"}) EXPECT_FALSE(write_private_file_in(fit, name, "x")) << name;
}

// The kernel's socket table names the user of the other end of a loopback connection.
TEST(Sockets, TheUserOfALoopbackPeerIsTheKernels) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t size = sizeof any;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &size), 0);
  const uint16_t port = ntohs(any.sin_port);
  const auto endpoint = [](const sockaddr_in& a) {
    TcpEndpoint e;
    std::memcpy(e.address.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  };
  // The ends of an accepted connection, as the listener's side sees them.
  const auto ends = [&](int accepted) {
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &n);
    n = sizeof peer;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &n);
    return std::pair{endpoint(local), endpoint(peer)};
  };

  // A client of this process's own user.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const int mine = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(mine, 0);
  const auto [local, peer] = ends(mine);
  EXPECT_EQ(loopback_peer_is_own_user(local, peer), true);
  // An end that no socket has.
  TcpEndpoint nowhere = peer;
  nowhere.port = static_cast<uint16_t>(peer.port == 1 ? 2 : 1);
  EXPECT_EQ(loopback_peer_is_own_user(local, nowhere), false);
  ::close(client);
  ::close(mine);

  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a client of another user (nobody)";
  // Another user's client stays connected until the other end closes.
  quarvo::testing::ClientOfNobody nobody(port, "");
  ASSERT_TRUE(nobody.started());
  const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(theirs, 0);
  const auto [their_local, their_peer] = ends(theirs);
  EXPECT_EQ(loopback_peer_is_own_user(their_local, their_peer), false);
  ::close(theirs);
  ::close(listener);
}

// A listening socket of this process's user on a loopback or wildcard address, closed with the
// object; port() is 0 when it couldn't be made.
class OwnListener {
 public:
  OwnListener(bool v6, std::string_view address, bool v6_only) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int yes = 1;
    if (v6) {
      const int only = v6_only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage at{};
    socklen_t size = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, std::string(address).c_str(), &a->sin6_addr);
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, std::string(address).c_str(), &a->sin_addr);
      size = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
  ~OwnListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The kernel's socket table names who holds the listener a loopback connection would reach, for
// each loopback address apart, a wildcard listener counting for the addresses it takes.
TEST(Sockets, TheHolderOfALoopbackListenerIsTheKernels) {
  using enum ListenerOwner;
  struct Case {
    const char* what;
    bool v6;
    const char* address;
    bool v6_only;
    ListenerOwner v4_owner, v6_owner;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "127.0.0.1", false, Ours, None},
      {"0.0.0.0", false, "0.0.0.0", false, Ours, None},
      {"[::1]", true, "::1", true, None, Ours},
      {"[::] for IPv6 alone", true, "::", true, None, Ours},
      {"[::] for both", true, "::", false, Ours, Ours},
  };
  for (const auto& c : cases) {
    uint16_t port = 0;
    {
      OwnListener listener(c.v6, c.address, c.v6_only);
      port = listener.port();
      if (port == 0 && c.v6) {
        std::fprintf(stderr, "%s: no IPv6 loopback on this machine, case left out\n", c.what);
        continue;
      }
      ASSERT_NE(port, 0) << c.what;
      EXPECT_EQ(loopback_listener_owner(false, port), c.v4_owner) << c.what;
      EXPECT_EQ(loopback_listener_owner(true, port), c.v6_owner) << c.what;
    }
    // Closed, the port has no holder on either address.
    EXPECT_EQ(loopback_listener_owner(false, port), None) << c.what;
    EXPECT_EQ(loopback_listener_owner(true, port), None) << c.what;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a listener of another user (nobody)";
  const uint16_t port = quarvo::testing::free_port();
  quarvo::testing::ListenerOfNobody nobody(port);
  ASSERT_TRUE(nobody.started());
  EXPECT_EQ(loopback_listener_owner(false, port), OtherUser);
  EXPECT_EQ(loopback_listener_owner(true, port), None);
  EXPECT_EQ(nobody.report().connections, 0);  // asked, never connected to
}

TEST(UserDirs, XdgVariablesThenHome) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(user_data_dir().value(), "/srv/data");
    EXPECT_EQ(user_config_dir().value(), "/srv/config");
  }
  {
    // Empty or relative values don't count.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv config("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(user_data_dir().value(), "/home/someone/.local/share");
    EXPECT_EQ(user_config_dir().value(), "/home/someone/.config");
  }
}

class Protection : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(Protection, RoundTripWithAPrivateKeyFile) {
  const std::string secrets[] = {"", "hunter2", "p\xC3\xA4ss with \"quotes\" and \\", std::string(5000, 'x')};
  for (const auto& s : secrets) {
    auto stored = protect_secret(s);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(looks_protected(*stored));
    EXPECT_EQ(stored->find(s.empty() ? "\x01" : s), std::string::npos);
    EXPECT_EQ(unprotect_secret(*stored).value(), s);
  }
  // Each protection uses a fresh nonce.
  EXPECT_NE(protect_secret("same").value(), protect_secret("same").value());

  const auto key = protection_key_path().value();
  EXPECT_EQ(key, dir_ / "quarvo-keys" / "user.key");
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(Protection, ValuesThatCantBeRestored) {
  auto stored = protect_secret("secret").value();
  // A changed byte of the nonce, the text or the tag fails authentication.
  for (size_t pos : {size_t{6}, stored.size() / 2, stored.size() - 5}) {
    std::string tampered = stored;
    tampered[pos] = tampered[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unprotect_secret(tampered)) << pos;
  }
  EXPECT_FALSE(unprotect_secret("plain text"));
  EXPECT_FALSE(unprotect_secret("qvp1:not base64!"));
  EXPECT_FALSE(unprotect_secret("qvp1:"));
  // Another user's key (another configuration folder) can't read it.
  TempDir other;
  ScopedEnv other_config("XDG_CONFIG_HOME", other.path().string());
  EXPECT_FALSE(unprotect_secret(stored));
  // Reading never creates a key.
  EXPECT_FALSE(path_exists(other / "quarvo-keys"));
}

TEST_F(Protection, ADamagedKeyFileIsNeverReplaced) {
  const auto key = protection_key_path().value();
  write_text(key, "short");
  auto r = protect_secret("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is damaged"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(key), "short");
}

}  // namespace
}  // namespace quarvo::platform

namespace quarvo::platform {
namespace {

// Every replacement flushes the target's folder once the rename has taken effect, and a new file
// written to last flushes its folder once it is whole.
TEST(DurableFiles, TheFolderIsFlushedAfterTheRename) {
  TempDir dir;
  struct Seen {
    std::filesystem::path folder;
    std::string target_then;
  };
  std::vector<Seen> seen;
  const auto target = dir / "record.json";
  platform::testing::set_folder_sync_observer([&](const std::filesystem::path& folder) {
    auto text = read_file(target);
    seen.push_back({folder, text ? *text : "<none>"});
  });
  struct Case {
    const char* what;
    std::function<Status()> write;
    std::string want;
  };
  const Case cases[] = {
      {"replace_file", [&] { return replace_file(target, dir / "record.json.1.tmp", "one"); }, "one"},
      {"rename_replacing",
       [&] {
         write_text(dir / "two.tmp", "two");
         return rename_replacing(dir / "two.tmp", target);
       },
       "two"},
      {"rename_over",
       [&] {
         write_text(dir / "three.tmp", "three");
         return rename_over(dir / "three.tmp", target);
       },
       "three"},
      {"write_new_file_synced",
       [&] {
         std::filesystem::remove(target);
         auto written = write_new_file_synced(target, "four");
         return written && *written ? Status{} : fail(written ? "exists" : written.error());
       },
       "four"},
  };
  for (const auto& c : cases) {
    seen.clear();
    ASSERT_TRUE(c.write()) << c.what;
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].folder, dir.path()) << c.what;
    EXPECT_EQ(seen[0].target_then, c.want) << c.what;
  }
  platform::testing::set_folder_sync_observer(nullptr);
}

// One program per data root: a second lock of the same data root finds the first holder, also
// within one process (each lock is its own open folder), and names it by its process id. The lock
// is the folder's own, so the file that tells the id may be removed or replaced while the holder
// runs: the next lock still finds the folder held, and still names the holder (the system says
// who holds it, not the file). A folder that can't be opened, or that doesn't take the file,
// gives the system's text.
TEST(InstanceLock, ASecondLockFindsTheHolderWhateverBecomesOfTheFile) {
  TempDir dir;
  const auto file = dir / std::string(kInstanceLockFile);
  auto first = lock_data_root(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  EXPECT_EQ(read_text(file), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::function<void()> changes[] = {
      [] {},
      [&] { std::filesystem::remove(file); },
      [&] {
        write_text(dir / "other", "not a pid\n");
        std::filesystem::rename(dir / "other", file);
      },
      [&] { write_text(file, "4242\n"); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    auto second = lock_data_root(dir.path());
    ASSERT_TRUE(second) << i << ": " << second.error();
    ASSERT_TRUE(*second) << i;
    EXPECT_EQ((*second)->pid, std::optional<uint32_t>(static_cast<uint32_t>(::getpid()))) << i;
  }

  auto missing = lock_data_root(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The file's name is taken by a folder: the lock can't write the id, and isn't kept.
  TempDir blocked;
  std::filesystem::create_directories(blocked / std::string(kInstanceLockFile));
  auto unwritable = lock_data_root(blocked.path());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Is a directory (os error 21)");
  std::filesystem::remove(blocked / std::string(kInstanceLockFile));
  auto after = lock_data_root(blocked.path());
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after);
  // Only the id file is left: the file it was written in first went when it was renamed over it,
  // or when it couldn't be.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked.path()), std::filesystem::directory_iterator()), 1);
  platform::testing::let_go_of_data_root();
}

// The sentence of a failed step; empty when it went through.
std::string failure_text(const Status& status) { return status ? std::string() : status.error(); }

// The locked data root moved, replaced or deleted while the program runs: every write into it, and
// every read that would take a missing file for an empty one, fails with the sentence that says
// where the folder went, and nothing is made at its old path (also not the folders a write would
// make first). Moved back, it is written in again. Paths outside it are never refused.
TEST(InstanceLock, NothingIsWrittenAtTheOldPathOfAMovedDataRoot) {
  TempDir base;
  const auto root = base / "root";
  const auto away = base / "away";
  std::filesystem::create_directories(root);
  auto locked = lock_data_root(root);
  ASSERT_TRUE(locked && !*locked);
  const auto moved = fmt::format("Quarvo's data folder {} was moved to {} while Quarvo was running, so nothing more is "
                                 "read or saved there. Move it back, or quit Quarvo and start it again.",
                                 root.string(), std::filesystem::weakly_canonical(away).string());
  const auto deleted = fmt::format("Quarvo's data folder {} was deleted while Quarvo was running, so nothing more is "
                                   "read or saved there. Quit Quarvo and start it again.",
                                   root.string());
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> refusal;  // none: written as usual
  };
  const Case cases[] = {
      {"in place", [] {}, std::nullopt},
      {"renamed", [&] { std::filesystem::rename(root, away); }, moved},
      {"a new folder in its place", [&] { std::filesystem::create_directory(root); }, moved},
      {"a copy in its place", [&] { write_text(root / "environments.json", "[]"); }, moved},
      {"moved back",
       [&] {
         std::filesystem::remove_all(root);
         std::filesystem::rename(away, root);
       },
       std::nullopt},
      {"deleted", [&] { std::filesystem::remove_all(root); }, deleted},
  };
  // Everything under the data root's path, by name, with each file's text.
  const auto listing = [&] {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      seen[it->path().lexically_relative(root).string()] = it->is_regular_file() ? read_text(it->path()) : "";
    }
    return std::pair(std::filesystem::exists(root), seen);
  };
  int round = 0;
  for (const auto& c : cases) {
    c.change();
    ++round;
    const auto before = listing();
    const auto file = root / fmt::format("written-{}.json", round);
    const auto nested = root / fmt::format("envs-{}", round) / "site";
    const std::pair<const char*, std::function<std::string()>> writes[] = {
        {"check", [&] { return failure_text(check_locked_data_root(root / "settings.json")); }},
        {"write_file_synced", [&] { return failure_text(write_file_synced(file, "{}")); }},
        {"write_fresh_file",
         [&] { return failure_text(write_fresh_file(root / "fresh.json", "{}", FileAccess::OwnerOnly)); }},
        {"create_dirs", [&] { return failure_text(create_dirs(nested)); }},
        {"create_private_dir", [&] { return failure_text(create_private_dir(nested / "private", true)); }},
        {"read_file_if_present",
         [&] {
           auto read = read_file_if_present(root / "missing.json");
           return read ? std::string() : read.error();
         }},
    };
    for (const auto& [name, write] : writes) {
      EXPECT_EQ(write(), c.refusal.value_or("")) << c.what << ": " << name;
    }
    if (c.refusal) {
      EXPECT_EQ(listing(), before) << c.what;
    } else {
      EXPECT_EQ(read_text(file), "{}") << c.what;
      EXPECT_TRUE(std::filesystem::is_directory(nested / "private")) << c.what;
    }
    // A path outside the data root is never refused.
    EXPECT_TRUE(write_file_synced(base / fmt::format("outside-{}", round), "x")) << c.what;
    EXPECT_TRUE(create_dirs(base / fmt::format("outside-dir-{}", round) / "in")) << c.what;
  }
  platform::testing::let_go_of_data_root();
  std::filesystem::create_directories(root);
  EXPECT_TRUE(write_file_synced(root / "after.json", "{}"));
}

// A second start asks the holder to show its window, through a channel beside the lock that a
// data root of any length can hold; without a holder the ask gives up at its limit.
TEST(InstanceLock, AShowRequestReachesTheHolder) {
  TempDir dir;
  const auto root = dir / std::string(120, 'r');
  std::filesystem::create_directories(root);
  std::atomic<int> shown{0};
  ASSERT_TRUE(ask_holder_to_show(root, std::chrono::milliseconds(200)).error().starts_with((root / "quarvo.sock").string()));
  ASSERT_TRUE(serve_show_requests(root, [&] { shown.fetch_add(1); }));
  for (int i = 1; i <= 3; ++i) {
    const auto asked = ask_holder_to_show(root, std::chrono::seconds(5));
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(shown.load(), i);
  }
  struct stat st {};
  ASSERT_EQ(::stat((root / "quarvo.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quarvo::platform
