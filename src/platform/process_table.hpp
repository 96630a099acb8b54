#pragma once
// The system's process table and its listening TCP sockets, as the service inspection reads
// them. Nothing is kept between uses beyond what one ProcessTable object holds: each refresh
// reads the whole table again.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarvo::platform {

struct ProcessRecord {
  uint32_t pid = 0;
  std::optional<uint32_t> parent_pid;  // none when the table records no parent
  std::string name;                    // valid UTF-8 (anything else replaced)
  uint64_t memory_bytes = 0;           // resident memory
  uint64_t started_at = 0;             // seconds since the Unix epoch; 0 when unknown
  // The start time as precisely as the system keeps it: with the pid, it names this very process
  // (a later process given the same pid has another mark). 0 when unknown.
  uint64_t start_mark = 0;
  double cpu_percent = 0;              // of one logical processor, since the previous refresh
};

class ProcessTable {
 public:
  // Reads every process again. CPU usage is measured against the previous refresh (0 for a
  // process the previous refresh didn't see); processes that have ended are dropped.
  void refresh();
  const ProcessRecord* find(uint32_t pid) const;
  // Every process, in the order the system lists them.
  const std::vector<ProcessRecord>& processes() const { return rows_; }

 private:
  struct Sample {
    uint64_t start_mark = 0;  // a pid reused between refreshes is another process
    uint64_t cpu_ticks = 0;
  };
  std::vector<ProcessRecord> rows_;
  std::unordered_map<uint32_t, size_t> by_pid_;
  std::unordered_map<uint32_t, Sample> samples_;
  double last_refresh_seconds_ = 0;
};

// The number of logical processors the system reports (may be 0).
unsigned logical_processors();

// The machine's listening TCP endpoints as the lines `netstat -ano -p tcp` prints for them
// ("  TCP    127.0.0.1:8080    0.0.0.0:0    LISTENING    1234"), one per socket and owning process
// that could be seen. Only sockets of processes whose descriptors this user can read are listed.
std::string listening_tcp_table();

// The machine's listening local sockets that have a path (Unix sockets here; none on Windows),
// by the process that holds each: process id to paths, ascending, each once. Only sockets of
// processes whose descriptors this user can read are listed.
std::unordered_map<uint32_t, std::vector<std::string>> listening_local_sockets();

namespace detail {
// One line of /proc/<pid>/stat: the parent id, the CPU ticks (utime + stime), the start time in
// ticks after boot, the resident pages. None when the line doesn't parse.
struct StatLine {
  uint32_t ppid = 0;
  uint64_t cpu_ticks = 0;
  uint64_t start_ticks = 0;
  uint64_t rss_pages = 0;
  bool ended = false;  // a zombie (or dead) process waiting to be collected
};
std::optional<StatLine> parse_stat_line(const std::string& line);

// The listening sockets of one /proc/net/tcp or tcp6 file: (local address as netstat prints it,
// port, socket inode) per line in state LISTEN.
struct ListeningSocket {
  std::string local;  // "127.0.0.1:8080" or "[::1]:8080"
  uint64_t inode = 0;
};
std::vector<ListeningSocket> parse_proc_net_tcp(const std::string& text, bool ipv6);

// The listening sockets of /proc/net/unix that are bound to a path in the file system (not the
// abstract ones): (path, socket inode) per line.
struct LocalSocket {
  std::string path;
  uint64_t inode = 0;
  bool operator==(const LocalSocket&) const = default;
};
std::vector<LocalSocket> parse_proc_net_unix(const std::string& text);
}  // namespace detail

}  // namespace quarvo::platform
