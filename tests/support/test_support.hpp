#pragma once
// Small fixtures shared by the test binaries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_root.hpp"

namespace quarvo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For death tests: the child of one runs the test again from its start (the fixture's folders
// made anew) and ends without the destructors that would remove them. For the life of this object
// the children's temporary folder (TMPDIR) is a fresh folder of the parent's, which the parent
// removes with all they made in it. Declared in the test before its first EXPECT_EXIT.
class DeathTestTempDir {
 public:
  DeathTestTempDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv tmpdir_;
};

// Every descriptor the process may open is taken for the life of the object (the soft limit
// lowered to a little above those in use, the rest held open), as when the program is pushed to
// its descriptor limit: an open fails with "Too many open files". The limit and the descriptors
// are given back at its end. Other threads of the test can't open anything meanwhile either.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  unsigned long old_soft_ = 0;
  std::vector<int> held_;
};

// A client of another user of the machine (nobody): a child process, dropped to nobody, that
// connects to 127.0.0.1 at `port`, sends `request` and reads what comes until the other end
// closes. Only root can make one (the test skips otherwise). `answer` waits for the child and
// hands over what it read ("" when it couldn't connect or send).
class ClientOfNobody {
 public:
  ClientOfNobody(uint16_t port, const std::string& request);
  ~ClientOfNobody();
  ClientOfNobody(const ClientOfNobody&) = delete;
  ClientOfNobody& operator=(const ClientOfNobody&) = delete;
  bool started() const { return pid_ > 0; }
  std::string answer();

 private:
  int pid_ = -1;
  int out_ = -1;
};

// A listener of another local user: a child dropped to `nobody` listens on 127.0.0.1 at `port`
// and counts the connections it accepts and the bytes they bring, until `report` (or the end of
// the object) stops it. Only root can make one (`started` is false otherwise, or when the port
// couldn't be bound).
class ListenerOfNobody {
 public:
  explicit ListenerOfNobody(uint16_t port);
  ~ListenerOfNobody();
  ListenerOfNobody(const ListenerOfNobody&) = delete;
  ListenerOfNobody& operator=(const ListenerOfNobody&) = delete;
  bool started() const { return started_; }
  struct Seen {
    int connections = 0;
    long bytes = 0;
  };
  // Stops the listener and answers what it saw.
  Seen report();

 private:
  int pid_ = -1;
  bool started_ = false;
  int stop_ = -1;  // the child ends when this closes
  int out_ = -1;   // its counts, then its end
};

// The superuser password a database service's start stored in the data root (its password file
// beside the data folder), as a client of the user's passes it (MYSQL_PWD, PGPASSWORD); empty
// when there is none.
std::string stored_database_password(const std::filesystem::path& data_root, const std::string& env_id,
                                     const std::string& service_id);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
// The lines of a text file; none when it is missing.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// The desktop's opener of the test's own: `bin`/xdg-open, which adds each address it is given to
// `record` as a line (read_lines reads them back). Put `bin` first on the run's PATH.
void write_opener(const std::filesystem::path& bin, const std::filesystem::path& record);

// True once the process has ended (gone from the process table, or a zombie waiting to be
// collected).
bool process_gone(int pid);

// The pids in a file of one pid a line (as the stand-in program writes them); empty when missing.
std::vector<int> read_pids(const std::filesystem::path& file);

// Live processes (zombies left out), from /proc: those with an argument (the program name
// included) for which `match` holds, and those of one session (a service's worker leads one).
std::vector<int> processes_with_argument(const std::function<bool(std::string_view)>& match);
std::vector<int> processes_with_argument(std::string_view arg);  // one argument `arg`, whole
std::vector<int> session_members(int sid);
std::vector<int> children_of(int ppid);

// Loopback ports (127.0.0.1) for what a test starts. free_port: a port that nothing holds now and
// that no other test process on this machine is handed while this one lives; free_ports: the
// first of `count` such ports in a row. Each one comes from the test ports (kTestPortBlocks) and
// stays this process's own until it ends (see test_port_lock_name); a service the test starts
// on it gets it, whatever else runs meanwhile. port_free: nothing holds the port (it can be
// bound). listening: something accepts connections on it.
uint16_t free_port();
uint16_t free_ports(uint16_t count);
bool port_free(uint16_t port);
bool listening(uint16_t port);

// Sends `bytes` to 127.0.0.1:`port` on a connection of its own, ends the sending side, and
// answers all that comes back until the other end closes (each read within `read_limit`). The
// connection is reset at its end (no TIME_WAIT left), so that thousands of them leave the
// machine's ports as they were. "connect failed" when it can't connect or send.
std::string loopback_exchange(uint16_t port, std::string_view bytes,
                              std::chrono::seconds read_limit = std::chrono::seconds(20));

// The test ports: ten blocks of 1000 from 10000, every other one (10000-10999, 12000-12999 ...
// 28000-28999). They lie below the system's range for the local ends of connections, so no
// connection takes one meanwhile, and clear of the servers' usual ports; the blocks between are
// left to what the product derives from a test port (a web server's HTTPS port is 1000 above its
// HTTP port), so that no test is handed one of those.
constexpr uint16_t kTestPortsFrom = 10000;
constexpr uint16_t kTestPortBlock = 1000;
constexpr uint16_t kTestPortBlocks = 10;
// The name of the lock that makes a test port one process's own: an abstract Unix socket
// (bound with the whole of sun_path, NULs after the name, as Node binds one), which every
// process of this network namespace sees and which goes with the process that holds it. The
// end-to-end harness takes its ports the same way.
std::string test_port_lock_name(uint16_t port);

// A run of a program with a user's own rights, for the tests of what those rights forbid (a
// folder the user can't write) that root's would let pass. Made by root, the program runs as the
// servers tests' user (QUARVO_TEST_USER, default quarvo-test) through setpriv, from a script made
// in `dir`, and `own` gives that user a tree of files the test made; made by anyone else, the
// program runs as it is and `own` does nothing. `skip` says why there is no such run (root, and
// no such user).
class OwnRightsRun {
 public:
  OwnRightsRun(const std::filesystem::path& program, const std::filesystem::path& dir);
  const std::filesystem::path& program() const { return program_; }
  const std::optional<std::string>& skip() const { return skip_; }
  void own(const std::filesystem::path& tree) const;

 private:
  std::filesystem::path program_;
  std::optional<std::string> skip_;
  std::optional<std::pair<unsigned, unsigned>> user_;  // uid, gid
};

// Polls `condition` every 10 ms until it holds or the time is up; answers its last value. The
// default limit only bounds a failure: a wait for what a busy machine does late (a process's end,
// a file another process writes) never runs into it.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// An application handle that records every event it is given.
class RecordingAppHandle : public core::AppHandle {
 public:
  void emit_to_all(std::string_view event, const std::string& payload_json) override;
  std::vector<std::pair<std::string, std::string>> events() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Each test gets its own data root (DATA_ROOT set to a temporary folder) and its own
// configuration folder (so the key that protects stored secrets is the test's own).
class DataRootTest : public ::testing::Test {
 protected:
  DataRootTest();
  ~DataRootTest() override;
  const std::filesystem::path& root() const { return root_; }

  TempDir dir_;
  std::filesystem::path root_;
  ScopedEnv config_home_;
  // The product's own catalogue, the Windows one, with its ids (php-8.3, nginx-1.30 ...): the
  // tests of this platform's own packages name their platform.
  ScopedEnv catalog_platform_;
  // The folder of the servers' local sockets lies in the test's own folder (platform/local_sockets.hpp).
  ScopedEnv runtime_dir_;
};

}  // namespace quarvo::testing
