#include "platform/posix/proc_table.hpp"

#include <dirent.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quarvo::platform::posix {
namespace {

// Skips spaces, then reads one decimal integer (a leading minus allowed).
bool next_int(std::string_view& rest, int& out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc() || end == rest.data()) return false;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  return rest.empty() || rest.front() == ' ' || rest.front() == '\n';
}

bool next_u64(std::string_view& rest, unsigned long long& out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc() || end == rest.data()) return false;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  return true;
}

// Skips one field that may be signed (the nice value, say).
bool skip_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t end = rest.find(' ');
  if (rest.empty()) return false;
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return true;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  ProcStat st;
  std::string_view head = line;
  if (!next_int(head, st.pid)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || line.find('(') > close) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ') return std::nullopt;
  st.state = rest[1];
  rest.remove_prefix(2);
  if (!next_int(rest, st.ppid) || !next_int(rest, st.pgrp) || !next_int(rest, st.session)) {
    return std::nullopt;
  }
  // Fields 7 to 21 (tty to itrealvalue), then the start time.
  for (int field = 7; field <= 21; ++field) {
    if (!skip_field(rest)) return std::nullopt;
  }
  if (!next_u64(rest, st.start_time)) return std::nullopt;
  return st;
}

std::optional<ProcStat> read_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return parse_proc_stat(line);
}

bool environment_has(int pid, std::string_view entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  // NUL-separated "NAME=value" texts.
  std::string item;
  while (std::getline(in, item, '\0')) {
    if (item == entry) return true;
  }
  return false;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto st = read_stat(static_cast<int>(pid))) out.push_back(*st);
  }
  ::closedir(dir);
  return out;
}

}  // namespace quarvo::platform::posix
