#include "platform/process_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quarvo::platform {

namespace {

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<uint32_t> parse_pid(const char* name) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(name, &end, 10);
  if (end == name || *end != '\0' || v == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::vector<uint32_t> all_pids() {
  std::vector<uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = parse_pid(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
uint64_t boot_time() {
  std::istringstream in(read_small_file("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      uint64_t v = 0;
      in >> v;
      return v;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hex_ipv4(std::string_view hex) {
  // /proc writes the address as the host-order 32-bit word in hex.
  const unsigned long v = std::strtoul(std::string(hex).c_str(), nullptr, 16);
  return fmt::format("{}.{}.{}.{}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >> 24) & 0xff);
}

std::string hex_ipv6(std::string_view hex) {
  // Four host-order 32-bit words; shown in the full, uncompressed form (netstat style brackets).
  std::string out = "[";
  for (int word = 0; word < 4; ++word) {
    const unsigned long v = std::strtoul(std::string(hex.substr(word * 8, 8)).c_str(), nullptr, 16);
    const uint8_t b[4] = {static_cast<uint8_t>(v & 0xff), static_cast<uint8_t>((v >> 8) & 0xff),
                          static_cast<uint8_t>((v >> 16) & 0xff), static_cast<uint8_t>((v >> 24) & 0xff)};
    out += fmt::format("{:x}:{:x}", (b[0] << 8) | b[1], (b[2] << 8) | b[3]);
    if (word < 3) out += ":";
  }
  return out + "]";
}

}  // namespace

namespace detail {

std::optional<StatLine> parse_stat_line(const std::string& line) {
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses: fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  // After comm: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19) vsize(20) rss(21).
  if (f.size() < 22) return std::nullopt;
  try {
    StatLine s;
    s.ended = f[0] == "Z" || f[0] == "X";
    s.ppid = static_cast<uint32_t>(std::stoul(f[1]));
    s.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);
    s.start_ticks = std::stoull(f[19]);
    const long long rss = std::stoll(f[21]);
    s.rss_pages = rss < 0 ? 0 : static_cast<uint64_t>(rss);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ListeningSocket> parse_proc_net_tcp(const std::string& text, bool ipv6) {
  std::vector<ListeningSocket> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view addr(local.data(), colon);
    if (addr.size() != (ipv6 ? 32u : 8u)) continue;
    const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    const std::string shown = ipv6 ? hex_ipv6(addr) : hex_ipv4(addr);
    char* end = nullptr;
    const unsigned long long ino = std::strtoull(inode.c_str(), &end, 10);
    if (end == inode.c_str() || ino == 0) continue;
    out.push_back({fmt::format("{}:{}", shown, port), ino});
  }
  return out;
}

std::vector<LocalSocket> parse_proc_net_unix(const std::string& text) {
  // "Num: RefCount Protocol Flags Type St Inode Path", the flags in hexadecimal; a listening
  // socket has __SO_ACCEPTCON (0x10000) among them. The path is the rest of the line (it may hold
  // spaces); an abstract socket's begins with "@", an unbound one has none.
  constexpr unsigned long kAcceptsConnections = 0x10000;
  std::vector<LocalSocket> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    char* end = nullptr;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), &end, 16);
    if (end == flags.c_str() || (flag_bits & kAcceptsConnections) == 0) continue;
    const unsigned long long ino = std::strtoull(inode.c_str(), &end, 10);
    if (end == inode.c_str() || *end != '\0' || ino == 0) continue;
    std::string path;
    std::getline(fields, path);
    const size_t first = path.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    path.erase(0, first);
    if (path.front() != '/') continue;
    out.push_back({std::move(path), ino});
  }
  return out;
}

}  // namespace detail

void ProcessTable::refresh() {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  static const long page_size = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  const uint64_t btime = boot_time();
  const double now = now_seconds();
  const double elapsed = last_refresh_seconds_ > 0 ? now - last_refresh_seconds_ : 0;

  std::vector<ProcessRecord> rows;
  std::unordered_map<uint32_t, Sample> samples;
  for (uint32_t pid : all_pids()) {
    const auto stat = detail::parse_stat_line(read_small_file(fmt::format("/proc/{}/stat", pid)));
    // Ended while the table was read, or ended and not yet collected: nothing of it is left to
    // report or to end.
    if (!stat || stat->ended) continue;
    ProcessRecord r;
    r.pid = pid;
    if (stat->ppid != 0) r.parent_pid = stat->ppid;
    std::string comm = read_small_file(fmt::format("/proc/{}/comm", pid));
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    r.name = util::lossy_utf8(comm);
    r.memory_bytes = stat->rss_pages * static_cast<uint64_t>(page_size);
    r.started_at = btime == 0 ? 0 : btime + stat->start_ticks / static_cast<uint64_t>(ticks_per_second);
    r.start_mark = stat->start_ticks;
    if (const auto prev = samples_.find(pid); prev != samples_.end() && elapsed > 0 &&
                                              prev->second.start_mark == stat->start_ticks &&
                                              stat->cpu_ticks >= prev->second.cpu_ticks) {
      const double seconds = static_cast<double>(stat->cpu_ticks - prev->second.cpu_ticks) / ticks_per_second;
      r.cpu_percent = seconds / elapsed * 100.0;
    }
    samples[pid] = Sample{stat->start_ticks, stat->cpu_ticks};
    rows.push_back(std::move(r));
  }
  rows_ = std::move(rows);
  samples_ = std::move(samples);
  by_pid_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) by_pid_[rows_[i].pid] = i;
  last_refresh_seconds_ = now;
}

const ProcessRecord* ProcessTable::find(uint32_t pid) const {
  const auto it = by_pid_.find(pid);
  return it == by_pid_.end() ? nullptr : &rows_[it->second];
}

unsigned logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

namespace {

// Calls `seen(pid, inode)` for every socket descriptor of every process whose descriptors this
// user can read.
template <class Seen>
void for_each_socket_descriptor(Seen seen) {
  char target[64];
  for (uint32_t pid : all_pids()) {
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) continue;  // another user's process
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string link = fd_dir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
      if (std::sscanf(target, "socket:[%llu]", &inode) != 1) continue;
      seen(pid, static_cast<uint64_t>(inode));
    }
    ::closedir(dir);
  }
}

}  // namespace

std::string listening_tcp_table() {
  std::vector<detail::ListeningSocket> sockets = detail::parse_proc_net_tcp(read_small_file("/proc/net/tcp"), false);
  for (auto& s : detail::parse_proc_net_tcp(read_small_file("/proc/net/tcp6"), true)) sockets.push_back(std::move(s));
  std::unordered_map<uint64_t, const detail::ListeningSocket*> by_inode;
  for (const auto& s : sockets) by_inode[s.inode] = &s;
  if (by_inode.empty()) return {};

  std::string out = "\nActive Connections\n\n  Proto  Local Address          Foreign Address        State           PID\n";
  for_each_socket_descriptor([&](uint32_t pid, uint64_t inode) {
    const auto it = by_inode.find(inode);
    if (it == by_inode.end()) return;
    const bool v6 = it->second->local.front() == '[';
    out += fmt::format("  TCP    {:<22} {:<22} LISTENING       {}\n", it->second->local, v6 ? "[::]:0" : "0.0.0.0:0", pid);
  });
  return out;
}

std::unordered_map<uint32_t, std::vector<std::string>> listening_local_sockets() {
  const auto sockets = detail::parse_proc_net_unix(read_small_file("/proc/net/unix"));
  std::unordered_map<uint64_t, const std::string*> by_inode;
  for (const auto& s : sockets) by_inode[s.inode] = &s.path;
  std::unordered_map<uint32_t, std::vector<std::string>> out;
  if (by_inode.empty()) return out;
  for_each_socket_descriptor([&](uint32_t pid, uint64_t inode) {
    const auto it = by_inode.find(inode);
    if (it != by_inode.end()) out[pid].push_back(*it->second);
  });
  for (auto& [pid, paths] : out) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  return out;
}

}  // namespace quarvo::platform
