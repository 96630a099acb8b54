#pragma once
// What the supervisor knows of each service, held in memory only and lost at exit: its status,
// its last log lines and, while it runs, its runtime record. All of it lives in SUPERVISOR behind
// one mutex, held only for the map operations below and never across a wait; the events of a
// change are raised after the mutex is released, so a listener may call back in.
//
// Every status change goes through emit_service_status and every log line through
// emit_service_log; both raise their event (ev:serviceStatus, ev:serviceLog) through APP_HANDLE
// and never fail.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarvo::process {

enum class ServiceState : uint8_t { Stopped, Starting, Running, Stopping, Error };

// "stopped", "starting", "running", "stopping", "error".
std::string_view service_state_name(ServiceState state);

// One service's status record, also the payload of ev:serviceStatus.
struct ServiceStatus {
  std::string service_id;
  std::string env_id;
  ServiceState status = ServiceState::Stopped;
  std::optional<uint32_t> pid;
  std::optional<std::string> started_at;  // RFC 3339, UTC, milliseconds
  std::optional<std::string> error;
  bool operator==(const ServiceStatus&) const = default;
};

// One captured line, also the payload of ev:serviceLog.
struct ServiceLogLine {
  std::string service_id;
  std::string env_id;
  int64_t ts = 0;       // Unix milliseconds
  std::string stream;   // "system", "stdout" or "stderr"
  std::string text;     // without its line terminator
  // The line's place in the service's log: 1 for the first line the service ever logged, one more
  // for each after it (clearing the log doesn't start it again). A reader that takes the log and
  // then follows ev:serviceLog merges the two by it.
  uint64_t seq = 0;
  bool operator==(const ServiceLogLine&) const = default;
};

// The lines kept per service, of all its workers and streams together.
inline constexpr size_t kLogLimit = 2000;

struct ServiceRuntime;

// A start whose launch plan is still being built. A stop that comes meanwhile cancels it, and the
// start then spawns nothing; a new start revives it instead of building a second plan.
struct PendingStart {
  bool cancelled = false;  // under SUPERVISOR.lock
};

struct SupervisorState {
  std::mutex lock;
  std::unordered_map<std::string, ServiceStatus> statuses;
  std::unordered_map<std::string, std::deque<ServiceLogLine>> logs;
  std::unordered_map<std::string, uint64_t> logged;  // lines ever logged per service (the last seq)
  std::unordered_map<std::string, std::shared_ptr<ServiceRuntime>> runtimes;
  std::unordered_map<std::string, std::shared_ptr<PendingStart>> starts;
  // Runtimes of failed services (fail_service) whose workers are still being stopped: out of
  // `runtimes`, yet a quit's stop ends their processes with the rest.
  std::vector<std::shared_ptr<ServiceRuntime>> failing;
  // The order number (runtime::next_order) of the last start or stop taken up per service.
  std::unordered_map<std::string, uint64_t> orders;
};

// Never destroyed, like the runtime: exit watches and output readers may still run on its threads
// while a program that returns from main (a test) destroys its statics.
extern SupervisorState& SUPERVISOR;

// For a start or stop asked for as `order`, under SUPERVISOR.lock: false when a start or stop
// asked for later has been taken up already (this one is then out of date and does nothing);
// otherwise records it and answers true. Commands run on several threads, so a stop sent right
// after a start may run first: it must not leave the service started.
bool take_turn_locked(const std::string& service_id, uint64_t order);

// Stores the new status (the rules of the status table: a new "starting", "running" or
// "stopping" keeps the previous pid and start time unless given; "stopped" and "error" drop them;
// the error is exactly the given one) and raises ev:serviceStatus.
void emit_service_status(const std::string& service_id, const std::string& env_id, ServiceState state,
                         std::optional<uint32_t> pid = std::nullopt,
                         std::optional<std::string> started_at = std::nullopt,
                         std::optional<std::string> error = std::nullopt);

// The storing half of emit_service_status, for callers that hold SUPERVISOR.lock: answers the
// record to raise with raise_status_event once the lock is released.
ServiceStatus store_status_locked(const std::string& service_id, const std::string& env_id,
                                  ServiceState state, std::optional<uint32_t> pid,
                                  std::optional<std::string> started_at, std::optional<std::string> error);
// Raises the stored record unless a later change has replaced it meanwhile (that one is raised
// instead), so the events of one service leave in the order of its changes.
void raise_status_event(const ServiceStatus& status);

// Appends one line to the service's log (dropping the oldest past kLogLimit) and raises
// ev:serviceLog.
void emit_service_log(const std::string& service_id, const std::string& env_id, std::string_view stream,
                      std::string text);
// A line of the supervisor's own ("system").
void log_system(const std::string& service_id, const std::string& env_id, std::string text);
// The storing half of emit_service_log, for callers that hold SUPERVISOR.lock: answers the line to
// raise with raise_log_event once the lock is released.
ServiceLogLine store_log_locked(const std::string& service_id, const std::string& env_id, std::string_view stream,
                                std::string text);
void raise_log_event(const ServiceLogLine& line);

// Copies, taken under the mutex.
std::unordered_map<std::string, ServiceStatus> service_statuses();
std::optional<ServiceStatus> service_status(const std::string& service_id);
// The last `limit` lines, oldest first; every line for none or 0.
std::vector<ServiceLogLine> recent_logs(const std::string& service_id, std::optional<uint64_t> limit);
// The seq of the last line the service has logged (0 before its first).
uint64_t last_log_seq(const std::string& service_id);

// The payloads: keys in their order, absent options left out.
std::string service_status_payload(const ServiceStatus& status);
std::string service_log_payload(const ServiceLogLine& line);

// The last `n` lines of a text file joined by line feeds: the whole text trimmed of white space,
// split at line feeds with a carriage return before one removed. A file that can't be read or
// isn't UTF-8 counts as empty.
std::string tail_lines(const std::filesystem::path& path, size_t n);

// Of `lines`, the last `n` that hold one of `markers`; with no markers the last `n` of all.
// Blank lines and lines that hold one of `except` never count.
std::vector<std::string> last_lines_holding(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& markers, size_t n,
                                            const std::vector<std::string>& except = {});

// last_lines_holding of the lines a text file holds from byte `from` on (all of them when the
// file is shorter than that now: it was replaced), invalid UTF-8 replaced, a carriage return
// before a line feed removed. None when the file can't be read.
std::vector<std::string> tail_lines(const std::filesystem::path& path, size_t n, uint64_t from,
                                    const std::vector<std::string>& markers,
                                    const std::vector<std::string>& except = {});

// Of the lines `copied` from a server's error log, those that none of the lines it `said` on its
// own output tells already; each said line accounts for one copied line. A said line tells a
// copied one when both hold the same marker and the copied line ends with what the said line
// holds after it (Nginx writes "nginx: [emerg] bind() ... failed" to its standard error and
// "<time> [emerg] <pid>#<tid>: bind() ... failed" to its log); with no markers, when they are
// the same.
std::vector<std::string> lines_not_said(const std::vector<std::string>& copied, const std::vector<std::string>& said,
                                        const std::vector<std::string>& markers);

// The bodies of the three quick commands.
std::string services_statuses();
std::string services_logs(const std::string& service_id, std::optional<uint64_t> limit);
std::string services_clear_logs(const std::string& service_id);

namespace testing {
// Forgets every status, log and runtime (between tests).
void reset_supervisor();
}  // namespace testing

}  // namespace quarvo::process
