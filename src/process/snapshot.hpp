#pragma once
// The processes of a service's workers as the inspection reports them: every process of each
// worker's tree with its parent, name, memory, CPU share, start time, listening TCP ports and
// listening local sockets.
// Blocking (two readings of the process table 300 ms apart); never fails: what can't be learnt
// is missing from the rows. Keeps nothing between calls, so concurrent calls don't interfere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarvo::process {

struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> parent_pid;
  std::string name;
  bool root = false;              // the worker's own process, not a descendant
  std::optional<uint64_t> worker; // the worker slot whose walk found it
  uint64_t memory_bytes = 0;
  float cpu_percent = 0;          // of the whole machine over the 300 ms, 0 to 100
  uint64_t started_at = 0;        // seconds since the epoch; 0 when unknown
  std::vector<uint16_t> ports;    // listening TCP ports, ascending, each once
  std::vector<std::string> sockets;  // listening local sockets (their paths), ascending, each once
  // The table's start mark (platform::ProcessRecord): not reported, it lets a later kill check
  // that the pid still names this process.
  uint64_t start_mark = 0;
  bool operator==(const ProcessInfo&) const = default;
};

// (worker slot index, process id), in slot order.
using WorkerPids = std::vector<std::pair<uint64_t, uint32_t>>;

std::vector<ProcessInfo> system_snapshot(const WorkerPids& workers);
// The same with the wait between the readings given (tests).
std::vector<ProcessInfo> system_snapshot(const WorkerPids& workers, std::chrono::milliseconds between);

// By worker (none first, then ascending slot), the worker's own process first, then ascending pid.
void sort_process_rows(std::vector<ProcessInfo>& rows);

// process id → listening ports (ascending, each once) from `netstat -ano -p tcp` output: lines of
// at least five fields whose first is "TCP" and fourth "LISTENING"; the port after the local
// address's last colon.
std::unordered_map<uint32_t, std::vector<uint16_t>> parse_netstat_listening(std::string_view output);

// The walk over one reading of the table, apart from the system: `rows` of the table,
// `processors` the logical processor count (0 counts as 1).
struct TableRow {
  uint32_t pid = 0;
  std::optional<uint32_t> parent_pid;
  std::string name;
  uint64_t memory_bytes = 0;
  uint64_t started_at = 0;
  double cpu_percent = 0;  // of one logical processor
  uint64_t start_mark = 0;
};
std::vector<ProcessInfo> walk_worker_trees(const WorkerPids& workers, const std::vector<TableRow>& rows,
                                           const std::unordered_map<uint32_t, std::vector<uint16_t>>& ports,
                                           unsigned processors);

}  // namespace quarvo::process
