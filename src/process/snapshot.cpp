#include "process/snapshot.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "platform/process_table.hpp"
#include "util/utf8.hpp"

namespace quarvo::process {

namespace {

std::optional<uint64_t> read_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    const size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::unordered_map<uint32_t, std::vector<uint16_t>> parse_netstat_listening(std::string_view raw) {
  std::unordered_map<uint32_t, std::vector<uint16_t>> index;
  const std::string text = util::lossy_utf8(raw);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto f = fields_of(line);
    if (f.size() < 5 || f[0] != "TCP" || f[3] != "LISTENING") continue;
    const size_t colon = f[1].rfind(':');
    const auto port = read_decimal(colon == std::string_view::npos ? f[1] : f[1].substr(colon + 1), 65535);
    const auto pid = read_decimal(f[4], UINT32_MAX);
    if (!port || !pid) continue;
    index[static_cast<uint32_t>(*pid)].push_back(static_cast<uint16_t>(*port));
  }
  for (auto& [pid, ports] : index) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  return index;
}

void sort_process_rows(std::vector<ProcessInfo>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    if (a.worker != b.worker) return a.worker < b.worker;  // none sorts first
    if (a.root != b.root) return a.root;
    return a.pid < b.pid;
  });
}

std::vector<ProcessInfo> walk_worker_trees(const WorkerPids& workers, const std::vector<TableRow>& rows,
                                           const std::unordered_map<uint32_t, std::vector<uint16_t>>& ports,
                                           unsigned processors) {
  const double divisor = processors == 0 ? 1.0 : static_cast<double>(processors);
  std::unordered_map<uint32_t, const TableRow*> by_pid;
  std::unordered_map<uint32_t, std::vector<uint32_t>> children;
  for (const auto& r : rows) {
    by_pid[r.pid] = &r;
    if (r.parent_pid) children[*r.parent_pid].push_back(r.pid);
  }
  std::unordered_set<uint32_t> visited;
  std::vector<ProcessInfo> out;
  for (const auto& [slot, worker_pid] : workers) {
    std::vector<uint32_t> stack{worker_pid};
    while (!stack.empty()) {
      const uint32_t pid = stack.back();
      stack.pop_back();
      // The visited set also ends a walk over parent ids that form a loop.
      if (!visited.insert(pid).second) continue;
      const auto found = by_pid.find(pid);
      if (found == by_pid.end()) continue;
      const TableRow& r = *found->second;
      ProcessInfo info;
      info.pid = pid;
      info.parent_pid = r.parent_pid;
      info.name = r.name;
      info.root = pid == worker_pid;
      info.worker = slot;
      info.memory_bytes = r.memory_bytes;
      info.cpu_percent = static_cast<float>(std::clamp(r.cpu_percent / divisor, 0.0, 100.0));
      info.started_at = r.started_at;
      info.start_mark = r.start_mark;
      if (const auto p = ports.find(pid); p != ports.end()) info.ports = p->second;
      out.push_back(std::move(info));
      if (const auto c = children.find(pid); c != children.end()) {
        for (uint32_t child : c->second) stack.push_back(child);
      }
    }
  }
  sort_process_rows(out);
  return out;
}

std::vector<ProcessInfo> system_snapshot(const WorkerPids& workers, std::chrono::milliseconds between) {
  platform::ProcessTable table;
  table.refresh();
  std::this_thread::sleep_for(between);
  table.refresh();
  std::vector<TableRow> rows;
  rows.reserve(table.processes().size());
  for (const auto& p : table.processes()) {
    rows.push_back({p.pid, p.parent_pid, p.name, p.memory_bytes, p.started_at, p.cpu_percent, p.start_mark});
  }
  const auto ports = parse_netstat_listening(platform::listening_tcp_table());
  auto out = walk_worker_trees(workers, rows, ports, platform::logical_processors());
  const auto sockets = platform::listening_local_sockets();
  for (auto& row : out) {
    if (const auto it = sockets.find(row.pid); it != sockets.end()) row.sockets = it->second;
  }
  return out;
}

std::vector<ProcessInfo> system_snapshot(const WorkerPids& workers) {
  return system_snapshot(workers, std::chrono::milliseconds(300));
}

}  // namespace quarvo::process
