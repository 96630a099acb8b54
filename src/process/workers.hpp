#pragma once
// The pieces of the supervisor that work on one runtime and its workers: spawning a worker, reading
// its output into the log, watching its exit and its readiness, and giving up on a failed service.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "process/runtime_record.hpp"
#include "process/snapshot.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::process {

// "" for a plan of one launch, else "[worker n] " for the launch at `slot`, counted from 1 as the
// interface counts workers (the first launch is "[worker 1] ").
std::string worker_prefix(size_t spec_count, size_t slot);

struct SpawnOutcome {
  enum Kind { Spawned, Refused, Failed } kind;
  std::string error;  // for Failed: the platform's text
};

// Starts the process of spec `slot` (while no stop has begun), with its output readers and its exit
// watch.
SpawnOutcome spawn_worker(const std::shared_ptr<ServiceRuntime>& runtime, size_t slot,
                          const std::string& service_id, const std::string& env_id);

// Splits a byte stream into lines at line feeds. A line that grows past `max_line` bytes without
// one is cut there (at a character boundary where one is near), so one endless line can't take
// unbounded memory.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineSplitter(size_t max_line = kMaxLine) : max_(max_line) {}
  // Appends the lines that `bytes` completes, each with its line feed removed.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // What is left at the end of the stream (a last line without a line feed).
  std::optional<std::string> finish();

 private:
  size_t max_;
  std::string pending_;
};

// A captured line as logged: invalid UTF-8 replaced, every carriage return and line feed at the
// end removed.
std::string log_text(std::string_view raw);

// Reads one output pipe of a worker into the service's log until the stream ends.
runtime::Task<void> read_output_lines(platform::OutputPipe pipe, std::string service_id, std::string env_id,
                                      std::string prefix, std::string stream);

// Waits for a worker's exit and reports it: stopped, failed, or restarted (for plans that restart).
runtime::Task<void> watch_exit(platform::ChildProcess process, std::shared_ptr<ServiceRuntime> runtime,
                               size_t slot, std::shared_ptr<WorkerProcess> worker, std::string service_id,
                               std::string env_id);

// What a started service's readiness probe waits for: the ports and the local sockets of its
// specs, in spec order.
struct ReadyAddresses {
  std::vector<uint16_t> ports;
  std::vector<std::string> sockets;
};

// Decides when a started service is "running": every ready port and socket answers, or the short
// pause of a service without either has passed; fails it when they don't answer in time.
runtime::Task<void> watch_readiness(std::string service_id, std::string env_id, ReadyAddresses awaited,
                                    std::shared_ptr<ServiceRuntime> runtime);

// Takes the runtime out, reports the failure (log line and status "error") when it was still
// registered (else whoever took it out has reported the end) and has its workers stopped in the
// background; until they have ended the runtime is among SUPERVISOR.failing, so that a quit
// meanwhile stops them too (a failed start leaves no process running).
void fail_service(const std::shared_ptr<ServiceRuntime>& runtime, const std::string& service_id,
                  const std::string& env_id, const std::string& message);
// The same with a status error that says more than the logged line (lines the log holds already).
void fail_service(const std::shared_ptr<ServiceRuntime>& runtime, const std::string& service_id,
                  const std::string& env_id, const std::string& message, const std::string& error);

// Stops the workers of a runtime: the clean signal to each tree, the kill to what is left after
// the escalation time, and waits for the exits until `deadline`.
runtime::Task<void> stop_workers(std::shared_ptr<ServiceRuntime> runtime,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::chrono::milliseconds escalation);

// True when a connection to 127.0.0.1:port opens within the limit, or, where 127.0.0.1 refuses
// it, one to [::1]:port (each attempt within the limit).
runtime::Task<bool> port_answers(uint16_t port, std::chrono::milliseconds limit);

// True when a connection to 127.0.0.1:port (or [::1]:port, as port_answers) is greeted with at
// least one byte within the limit, unasked: a server that speaks first (MariaDB, MySQL) does so
// only once it serves, while its port takes connections earlier.
runtime::Task<bool> server_greets(uint16_t port, std::chrono::milliseconds limit);

// True when a connection to the local socket at `path` opens within the limit.
runtime::Task<bool> socket_answers(std::string path, std::chrono::milliseconds limit);

// The failure of a probe: "Not ready on port {ports} after {seconds}s" (with sockets, "socket
// {paths}", after " and " when there are ports too), and when the service's processes listen on
// other ports than those, ": it listens on {them}; make it use $PORT".
std::string not_ready_text(const ReadyAddresses& awaited, long long seconds, const std::vector<ProcessInfo>& processes);
std::string not_ready_text(const std::vector<uint16_t>& ports, long long seconds,
                           const std::vector<ProcessInfo>& processes);

}  // namespace quarvo::process
