/*
 * Keeps the status, the recent log lines and the order numbers of each service in maps behind one
 * mutex, and turns changes into JSON events. A change runs in two halves: a store function writes
 * to SUPERVISOR under its lock and answers a copy, then a raise function emits that copy after the
 * lock is released. Queries copy out under the same lock and build their JSON from the copy. The
 * rest reads the ends of log files and picks out lines by marker, touching no shared state.
 */
#include "process/state.hpp"

#include <algorithm>
#include <fstream>

#include "core/data_root.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quarvo::process {

SupervisorState& SUPERVISOR = *new SupervisorState();

namespace {

// The text split at line feeds, a carriage return before one removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its storage must outlive the result. There is always at least
  // one line: "a\r\nb\n" gives "a", "b" and "", and empty text gives one empty line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The states in which store_status_locked carries the pid and start time over from the previous
// record.
bool keeps_process(ServiceState state) {
  return state == ServiceState::Starting || state == ServiceState::Running ||
         state == ServiceState::Stopping;
}

json::Ordered status_json(const ServiceStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["serviceId"] = s.service_id;
  o["envId"] = s.env_id;
  o["status"] = std::string(service_state_name(s.status));
  if (s.pid) o["pid"] = *s.pid;
  if (s.started_at) o["startedAt"] = *s.started_at;
  if (s.error) o["error"] = *s.error;
  return o;
}

json::Ordered log_json(const ServiceLogLine& l) {
  json::Ordered o = json::Ordered::object();
  o["serviceId"] = l.service_id;
  o["envId"] = l.env_id;
  o["ts"] = l.ts;
  o["stream"] = l.stream;
  o["text"] = l.text;
  o["seq"] = l.seq;
  return o;
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::Starting:
      return "starting";
    case ServiceState::Running:
      return "running";
    case ServiceState::Stopping:
      return "stopping";
    // Shares the return below with any value outside the enum, so the function has an answer for
    // every input.
    case ServiceState::Error:
      break;
  }
  return "error";
}

ServiceStatus store_status_locked(const std::string& service_id, const std::string& env_id,
                                  ServiceState state, std::optional<uint32_t> pid,
                                  std::optional<std::string> started_at, std::optional<std::string> error) {
  ServiceStatus next{service_id, env_id, state, std::nullopt, std::nullopt, std::move(error)};
  // With Running and pid 42 stored, a Stopping given no pid keeps 42, a Stopped after it has none,
  // and a Starting after that finds nothing to inherit. The old record must be read before
  // insert_or_assign below, which overwrites what `prev` points to.
  if (keeps_process(state)) {
    const auto previous = SUPERVISOR.statuses.find(service_id);
    const ServiceStatus* prev = previous == SUPERVISOR.statuses.end() ? nullptr : &previous->second;
    next.pid = pid ? pid : (prev != nullptr ? prev->pid : std::nullopt);
    next.started_at = started_at ? std::move(started_at) : (prev != nullptr ? prev->started_at : std::nullopt);
  }
  SUPERVISOR.statuses.insert_or_assign(service_id, next);
  return next;
}

bool take_turn_locked(const std::string& service_id, uint64_t order) {
  // A service not seen before gets an entry of 0, so its first order passes. If stop 8 is taken up
  // first, start 7 is refused; an equal number passes again.
  auto& last = SUPERVISOR.orders[service_id];
  if (order < last) return false;
  last = order;
  return true;
}

namespace {
// Taken around the raising of every status event, and SUPERVISOR.lock only inside it.
std::mutex STATUS_EVENTS_LOCK;
}  // namespace

// Must be called without SUPERVISOR.lock, which it takes itself and which isn't recursive.
// STATUS_EVENTS_LOCK stays held from the comparison through the emit; otherwise another thread
// could raise a newer status between the two, and the older event would leave last.
void raise_status_event(const ServiceStatus& status) {
  // Changes are stored in one order and raised after the lock is let go, by whichever thread made
  // them: a change is raised only while it is still the service's status, so the events leave in
  // the order of the changes and the last one always tells the status as it is. One that a later
  // change has overtaken is dropped (the later one is raised, or has been).
  std::lock_guard order(STATUS_EVENTS_LOCK);
  {
    std::lock_guard lock(SUPERVISOR.lock);
    const auto it = SUPERVISOR.statuses.find(status.service_id);
    // The comparison covers every field, so a change in the pid or the error text alone is enough
    // to make an older record out of date.
    if (it == SUPERVISOR.statuses.end() || !(it->second == status)) return;
  }
  core::emit("ev:serviceStatus", service_status_payload(status));
}

void emit_service_status(const std::string& service_id, const std::string& env_id, ServiceState state,
                         std::optional<uint32_t> pid, std::optional<std::string> started_at,
                         std::optional<std::string> error) {
  ServiceStatus copy;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    copy = store_status_locked(service_id, env_id, state, pid, std::move(started_at), std::move(error));
  }
  raise_status_event(copy);
}

ServiceLogLine store_log_locked(const std::string& service_id, const std::string& env_id, std::string_view stream,
                                std::string text) {
  ServiceLogLine line{service_id, env_id, util::now_unix_millis(), std::string(stream), std::move(text),
                      ++SUPERVISOR.logged[service_id]};
  auto& buffer = SUPERVISOR.logs[service_id];
  buffer.push_back(line);
  while (buffer.size() > kLogLimit) buffer.pop_front();
  return line;
}

// No lock orders these events, unlike those of a status: two threads may raise their lines in the
// other order than they stored them, and the seq tells the true one.
void raise_log_event(const ServiceLogLine& line) { core::emit("ev:serviceLog", service_log_payload(line)); }

void emit_service_log(const std::string& service_id, const std::string& env_id, std::string_view stream,
                      std::string text) {
  ServiceLogLine line;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    line = store_log_locked(service_id, env_id, stream, std::move(text));
  }
  raise_log_event(line);
}

void log_system(const std::string& service_id, const std::string& env_id, std::string text) {
  emit_service_log(service_id, env_id, "system", std::move(text));
}

std::unordered_map<std::string, ServiceStatus> service_statuses() {
  std::lock_guard lock(SUPERVISOR.lock);
  return SUPERVISOR.statuses;
}

std::optional<ServiceStatus> service_status(const std::string& service_id) {
  std::lock_guard lock(SUPERVISOR.lock);
  const auto it = SUPERVISOR.statuses.find(service_id);
  if (it == SUPERVISOR.statuses.end()) return std::nullopt;
  return it->second;
}

bool service_active(const std::string& service_id) {
  std::lock_guard lock(SUPERVISOR.lock);
  // Goes by the records, not by the status. A cancelled start counts for as long as it is in
  // `starts`; a runtime that is only in `failing` doesn't count.
  return SUPERVISOR.runtimes.contains(service_id) || SUPERVISOR.starts.contains(service_id);
}

std::vector<ServiceLogLine> recent_logs(const std::string& service_id, std::optional<uint64_t> limit) {
  std::lock_guard lock(SUPERVISOR.lock);
  const auto it = SUPERVISOR.logs.find(service_id);
  if (it == SUPERVISOR.logs.end()) return {};
  const auto& buffer = it->second;
  size_t skip = 0;
  // With 120 lines and a limit of 50, the first 70 are skipped. The size is compared before
  // subtracting because the unsigned difference would wrap.
  if (limit && *limit > 0 && buffer.size() > *limit) skip = buffer.size() - static_cast<size_t>(*limit);
  return {buffer.begin() + static_cast<std::ptrdiff_t>(skip), buffer.end()};
}

uint64_t last_log_seq(const std::string& service_id) {
  std::lock_guard lock(SUPERVISOR.lock);
  // Read from the counter rather than the last buffered line, so the answer survives
  // services_clear_logs.
  const auto it = SUPERVISOR.logged.find(service_id);
  return it == SUPERVISOR.logged.end() ? 0 : it->second;
}

std::string service_status_payload(const ServiceStatus& status) { return json::compact(status_json(status)); }

std::string service_log_payload(const ServiceLogLine& line) { return json::compact(log_json(line)); }

std::string tail_lines(const std::filesystem::path& path, size_t n) {
  auto bytes = platform::read_file(path);
  if (!bytes || !util::is_valid_utf8(*bytes)) return {};
  const std::string_view text = util::trim(*bytes);
  if (text.empty()) return {};
  const auto lines = lines_of(text);
  // Ten lines and n = 3 start at index 7; n = 0 starts past the end and gives an empty string.
  // Blank lines inside the text count here, unlike in the overload below.
  const size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> last_lines_holding(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& markers, size_t n,
                                            const std::vector<std::string>& except) {
  const auto holds = [](const std::string& line, const std::vector<std::string>& marks) {
    return std::any_of(marks.begin(), marks.end(),
                       [&](const std::string& m) { return line.find(m) != std::string::npos; });
  };
  const auto counts = [&](const std::string& line) {
    // `except` is tested first, so a line that holds both an excepted text and a marker is left
    // out.
    if (util::trim(line).empty() || holds(line, except)) return false;
    return markers.empty() || holds(line, markers);
  };
  std::vector<std::string> out;
  // Walks from the end and stops once n lines are found, so older lines aren't searched; the
  // reverse below restores their order.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) {
    if (counts(*it)) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> tail_lines(const std::filesystem::path& path, size_t n, uint64_t from,
                                    const std::vector<std::string>& markers, const std::vector<std::string>& except) {
  // A server's log may have grown for months: only its end is read, and a line cut there dropped.
  constexpr uint64_t kTailBytes = 64 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return {};
  const auto size = static_cast<uint64_t>(end);
  // When `from` equals the size, nothing is new: zero bytes are read, and the single empty line
  // that lines_of makes of them is dropped as blank.
  uint64_t start = from <= size ? from : 0;
  const bool cut = size - start > kTailBytes;
  // With a size of 200000 and `from` at 100000, the 100000 bytes exceed 65536, so reading starts
  // at 134464.
  if (cut) start = size - kTailBytes;
  std::string bytes(static_cast<size_t>(size - start), '\0');
  in.seekg(static_cast<std::streamoff>(start));
  // Fails on a short read too, as when the file shrinks after its size was taken.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
  std::string_view text(bytes);
  // Without a line feed, npos + 1 wraps to 0 and nothing is removed.
  if (cut) text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
  // Kept in a named string because the views from lines_of point into it; they are copied into
  // `lines` before it goes away.
  const std::string decoded = util::lossy_utf8(text);
  std::vector<std::string> lines;
  for (const auto line : lines_of(decoded)) lines.emplace_back(line);
  return last_lines_holding(lines, markers, n, except);
}

namespace {

bool tells(const std::string& said, const std::string& copied, const std::vector<std::string>& markers) {
  if (markers.empty()) return util::trim(said) == util::trim(copied);
  for (const auto& marker : markers) {
    const size_t in_said = said.find(marker);
    if (in_said == std::string::npos || copied.find(marker) == std::string::npos) continue;
    const std::string_view words = util::trim(std::string_view(said).substr(in_said + marker.size()));
    // Every string ends with an empty one, so a said line with nothing after its marker must not
    // match. "x: [warn] low disk" tells "09:00 [warn] 3: low disk" by the marker "[warn]", since
    // the copied line ends with "low disk".
    if (!words.empty() && util::trim(copied).ends_with(words)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> lines_not_said(const std::vector<std::string>& copied, const std::vector<std::string>& said,
                                        const std::vector<std::string>& markers) {
  std::vector<bool> used(said.size(), false);
  std::vector<std::string> out;
  for (const auto& line : copied) {
    bool told = false;
    for (size_t i = 0; i < said.size() && !told; ++i) {
      // Each copied line takes the first unused said line that tells it. Two equal copied lines
      // against one said line therefore leave the second in the result.
      if (!used[i] && tells(said[i], line, markers)) used[i] = told = true;
    }
    if (!told) out.push_back(line);
  }
  return out;
}

std::string services_statuses() {
  json::Ordered o = json::Ordered::object();
  // Iterates over a copy, so the lock isn't held while the JSON is built. The map is unordered, so
  // the services come in no fixed order.
  for (const auto& [id, status] : service_statuses()) o[id] = status_json(status);
  return json::compact(o);
}

std::string services_logs(const std::string& service_id, std::optional<uint64_t> limit) {
  json::Ordered list = json::Ordered::array();
  for (const auto& line : recent_logs(service_id, limit)) list.push_back(log_json(line));
  return json::compact(list);
}

std::string services_clear_logs(const std::string& service_id) {
  std::lock_guard lock(SUPERVISOR.lock);
  SUPERVISOR.logs.erase(service_id);
  return "null";
}

namespace testing {
void reset_supervisor() {
  std::lock_guard lock(SUPERVISOR.lock);
  SUPERVISOR.statuses.clear();
  SUPERVISOR.logs.clear();
  // Clearing the counters and the orders makes seq start at 1 again and lets low order numbers
  // pass in the next test.
  SUPERVISOR.logged.clear();
  SUPERVISOR.runtimes.clear();
  SUPERVISOR.starts.clear();
  SUPERVISOR.failing.clear();
  SUPERVISOR.orders.clear();
}
}  // namespace testing

}  // namespace quarvo::process
