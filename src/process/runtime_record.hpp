#pragma once
// The record of a started service (ServiceRuntime) and of each process spawned for it
// (WorkerProcess), through which the start, the readiness probe, the exit watches, the stops and
// the inspection work together without holding a lock across a wait; and TLS_PASSTHROUGH, the web
// servers that serve HTTPS themselves.
//
// Locks: SUPERVISOR.lock, TLS_PASSTHROUGH.lock and a runtime's slots_lock and restarts_lock are
// never held together and never across a wait. The flags are only ever set, never cleared.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "process/launch_plan.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::process {

// A worker's exit notification: false until the exit watch has handled the process's end, then
// true for good. Waiting costs nothing: a set wakes every waiter.
class ExitNotice {
 public:
  void set();
  bool is_set() const;

  struct Waiter;  // one waiting task

 private:
  friend runtime::Task<bool> wait_exit_until(std::shared_ptr<ExitNotice> notice,
                                             std::chrono::steady_clock::time_point deadline);
  mutable std::mutex lock_;
  bool set_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// Waits until the notice is set (true) or the deadline has passed (false).
runtime::Task<bool> wait_exit_until(std::shared_ptr<ExitNotice> notice,
                                    std::chrono::steady_clock::time_point deadline);

struct WorkerProcess {
  std::optional<uint32_t> pid;
  uint64_t start_mark = 0;  // the process table's, read at the spawn (0: it had ended already)
  std::shared_ptr<ExitNotice> exited = std::make_shared<ExitNotice>();
  // Signals the worker's process tree until its exit has been collected (never a reused pid).
  std::shared_ptr<platform::ChildTree> tree;
  // Set when each of its output streams has been read to its end (stdout, stderr): the exit watch
  // waits for them a little, so that what a server says as it shuts down is logged before its
  // exit is reported.
  std::shared_ptr<runtime::Event> stdout_read = runtime::Event::create();
  std::shared_ptr<runtime::Event> stderr_read = runtime::Event::create();
  // Where this run's words begin, taken just before the spawn: the size of the launch's error log
  // (ExitReason), and the place (seq) of the last line the service had logged.
  uint64_t error_log_from = 0;
  uint64_t logged_before = 0;
};

struct ServiceRuntime {
  explicit ServiceRuntime(const LaunchPlan& plan)
      : specs(plan.specs),
        slots(plan.specs.size()),
        tls_port(plan.tls_port),
        auto_restart(plan.auto_restart),
        clean_stop(plan.clean_stop),
        stop_waits_for_start(plan.stop_waits_for_start) {}

  const std::vector<LaunchSpec> specs;
  std::mutex slots_lock;
  std::vector<std::shared_ptr<WorkerProcess>> slots;  // one per spec: the worker last spawned for it
  std::mutex restarts_lock;
  std::deque<std::chrono::steady_clock::time_point> restarts;
  const std::optional<uint16_t> tls_port;
  const bool auto_restart;
  const platform::TreeSignal clean_stop;  // what a stop sends before it kills
  const bool stop_waits_for_start;        // LaunchPlan::stop_waits_for_start

  std::atomic<bool> stopping{false};   // a stop has begun: nothing is spawned or restarted
  std::atomic<bool> closing{false};    // going away: the probe gives up
  std::atomic<bool> unregistered{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> passthrough_removed{false};
};

// Sets stopping and closing under the slots lock, as every stop does first (so that a spawn either
// comes before and its worker is in a slot to stop, or is refused).
void mark_stopping(ServiceRuntime& runtime);

// The workers filling the slots, in slot order.
std::vector<std::shared_ptr<WorkerProcess>> snapshot_handles(ServiceRuntime& runtime);

// The pid of the first worker, in slot order, that has one.
std::optional<uint32_t> first_worker_pid(ServiceRuntime& runtime);

struct TlsPassthrough {
  std::mutex lock;
  std::map<std::string, uint16_t> ports;  // service id to the port it serves HTTPS on
};
// Never destroyed, like SUPERVISOR.
extern TlsPassthrough& TLS_PASSTHROUGH;

// Takes the runtime out of SUPERVISOR when it is still the registered one (true then), and its
// TLS_PASSTHROUGH entry out once, handing its HTTPS port back.
bool unregister_runtime(const std::shared_ptr<ServiceRuntime>& runtime, const std::string& service_id);

// True while this very runtime is the one registered for the service.
bool is_current_runtime(const std::string& service_id, const std::shared_ptr<ServiceRuntime>& runtime);

}  // namespace quarvo::process
