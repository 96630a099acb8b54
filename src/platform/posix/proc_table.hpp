#pragma once
// The process table as /proc shows it: the few fields of /proc/<pid>/stat that process trees are
// built from. The parser is pure; the readers only read the files.

#include <optional>
#include <string_view>
#include <vector>

namespace quarvo::platform::posix {

struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: with the pid, names one process for good
};

// One line of /proc/<pid>/stat: "pid (comm) state ppid pgrp session ... starttime ...", the
// start time being the 22nd field. The command name may
// hold spaces and parentheses, so the fields after it are found from the last ')'. None for a
// line that doesn't have these fields.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The stat of one process, or none when it is gone (or can't be read).
std::optional<ProcStat> read_stat(int pid);

// Every process that can be read right now, in /proc's order.
std::vector<ProcStat> all_processes();

// True when the environment the process started with holds `entry` ("NAME=value") exactly; false
// when it doesn't, or can't be read (another user's process, one that is gone).
bool environment_has(int pid, std::string_view entry);

// A process that has ended and waits to be collected (or is being torn down).
inline bool exited(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace quarvo::platform::posix
