// Stopping services: the ordinary stop (clean signal, kill after the escalation time, a limit on
// the wait), the forced stop, and the silent kill of everything at exit.
#include <atomic>

#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "process/timings.hpp"
#include "process/workers.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::shared_ptr<WorkerProcess>> with_pid(std::vector<std::shared_ptr<WorkerProcess>> workers) {
  std::erase_if(workers, [](const auto& w) { return !w->pid || !w->tree; });
  return workers;
}

std::vector<std::shared_ptr<WorkerProcess>> still_running(const std::vector<std::shared_ptr<WorkerProcess>>& workers) {
  std::vector<std::shared_ptr<WorkerProcess>> out;
  for (const auto& w : workers) {
    if (!w->exited->is_set()) out.push_back(w);
  }
  return out;
}

runtime::Task<void> signal_trees(std::vector<std::shared_ptr<WorkerProcess>> workers, platform::TreeSignal signal) {
  auto job = [workers = std::move(workers), signal] {
    for (const auto& w : workers) w->tree->signal(signal);
  };
  co_await runtime::run_blocking(std::move(job));
}

// The kill of a stop that gave up waiting before the kill was due: it still comes.
runtime::Task<void> kill_later(std::vector<std::shared_ptr<WorkerProcess>> workers, Clock::time_point when) {
  co_await runtime::sleep_for(when - Clock::now());
  co_await signal_trees(still_running(workers), platform::TreeSignal::Kill);
}

struct Turn {
  bool taken = false;
  std::shared_ptr<ServiceRuntime> runtime;
  std::optional<ServiceStatus> stopped;  // to raise: a stop without a runtime ended the status
};

// The stop's turn and what it stops, in one hold, so that a start can't register its runtime in
// between: the runtime, or, without one, the start still building its plan, which is cancelled
// there (it spawns nothing now), and a status other than "stopped" becomes "stopped".
Turn take_turn(const std::string& service_id, const std::string& env_id, uint64_t order) {
  std::lock_guard lock(SUPERVISOR.lock);
  Turn out;
  out.taken = take_turn_locked(service_id, order);
  if (!out.taken) return out;
  const auto it = SUPERVISOR.runtimes.find(service_id);
  if (it != SUPERVISOR.runtimes.end()) {
    out.runtime = it->second;
    return out;
  }
  const auto pending = SUPERVISOR.starts.find(service_id);
  if (pending != SUPERVISOR.starts.end()) pending->second->cancelled = true;
  const auto st = SUPERVISOR.statuses.find(service_id);
  if (st != SUPERVISOR.statuses.end() && st->second.status != ServiceState::Stopped) {
    out.stopped = store_status_locked(service_id, env_id, ServiceState::Stopped, {}, {}, {});
  }
  return out;
}

// A server that acts on its clean signal only once it has started (LaunchPlan::stop_waits_for_start:
// MariaDB and MySQL, which hang for good on a shutdown signal that comes while they start up) is
// signalled only once it shows it has: it greets a connection (they speak first; a port that
// merely takes connections doesn't tell, since it does so before it serves), it has ended, or
// the start's probe deadline (from now) or `until` has passed.
runtime::Task<void> wait_until_started(std::shared_ptr<WorkerProcess> worker, uint16_t port, Clock::time_point until) {
  const Timings t = timings();
  until = std::min(until, Clock::now() + t.probe_deadline);
  while (!worker->exited->is_set() && Clock::now() < until) {
    const bool up = co_await server_greets(port, t.connect_limit);
    if (up) co_return;
    (void)co_await wait_exit_until(worker->exited, std::min(Clock::now() + t.sweep_pause, until));
  }
}

// The workers of such a server, each with the port that tells it has started; none for others.
std::vector<std::pair<std::shared_ptr<WorkerProcess>, uint16_t>> starting_servers(ServiceRuntime& runtime) {
  std::vector<std::pair<std::shared_ptr<WorkerProcess>, uint16_t>> out;
  if (!runtime.stop_waits_for_start) return out;
  std::lock_guard lock(runtime.slots_lock);
  for (size_t i = 0; i < runtime.slots.size(); ++i) {
    const auto& w = runtime.slots[i];
    if (w && w->pid && w->tree && runtime.specs[i].ready_port) out.emplace_back(w, *runtime.specs[i].ready_port);
  }
  return out;
}

}  // namespace

runtime::Task<void> stop_workers(std::shared_ptr<ServiceRuntime> runtime, Clock::time_point deadline,
                                 std::chrono::milliseconds escalation) {
  const auto workers = with_pid(snapshot_handles(*runtime));
  if (workers.empty()) co_return;
  for (const auto& [worker, port] : starting_servers(*runtime)) co_await wait_until_started(worker, port, deadline);
  const auto kill_at = Clock::now() + escalation;
  co_await signal_trees(still_running(workers), runtime->clean_stop);
  for (const auto& w : workers) (void)co_await wait_exit_until(w->exited, std::min(kill_at, deadline));
  const auto survivors = still_running(workers);
  if (survivors.empty()) co_return;
  if (kill_at > deadline) {
    runtime::spawn(kill_later(survivors, kill_at), "stopping a service");
    co_return;
  }
  co_await signal_trees(survivors, platform::TreeSignal::Kill);
  for (const auto& w : survivors) (void)co_await wait_exit_until(w->exited, deadline);
}

runtime::Task<Status> stop_service(std::string env_id, std::string service_id) {
  return stop_service(std::move(env_id), std::move(service_id), runtime::next_order());
}

runtime::Task<Status> stop_service(std::string env_id, std::string service_id, uint64_t order) {
  const auto turn = take_turn(service_id, env_id, order);
  if (!turn.taken) co_return Status{};
  auto runtime = turn.runtime;
  if (!runtime) {
    if (turn.stopped) raise_status_event(*turn.stopped);
    co_return Status{};
  }
  mark_stopping(*runtime);
  log_system(service_id, env_id, "Stopping...");
  emit_service_status(service_id, env_id, ServiceState::Stopping, first_worker_pid(*runtime));
  const Timings t = timings();
  co_await stop_workers(runtime, Clock::now() + t.stop_limit, t.escalation);
  if (unregister_runtime(runtime, service_id)) {
    log_system(service_id, env_id, "Stopped");
    emit_service_status(service_id, env_id, ServiceState::Stopped);
  }
  co_return Status{};
}

runtime::Task<Status> force_stop_service(std::string env_id, std::string service_id) {
  return force_stop_service(std::move(env_id), std::move(service_id), runtime::next_order());
}

runtime::Task<Status> force_stop_service(std::string env_id, std::string service_id, uint64_t order) {
  const auto turn = take_turn(service_id, env_id, order);
  if (!turn.taken) co_return Status{};
  auto runtime = turn.runtime;
  // Without a runtime it is the ordinary stop.
  if (!runtime) {
    if (turn.stopped) raise_status_event(*turn.stopped);
    co_return Status{};
  }
  mark_stopping(*runtime);
  log_system(service_id, env_id, "Force stopping...");
  emit_service_status(service_id, env_id, ServiceState::Stopping, first_worker_pid(*runtime));
  // One job kills every tree in turn; the wait for the exits starts when it is done.
  co_await signal_trees(with_pid(snapshot_handles(*runtime)), platform::TreeSignal::Kill);
  const auto deadline = Clock::now() + timings().forced_wait;
  for (const auto& w : snapshot_handles(*runtime)) (void)co_await wait_exit_until(w->exited, deadline);
  if (unregister_runtime(runtime, service_id)) {
    log_system(service_id, env_id, "Stopped (forced)");
    emit_service_status(service_id, env_id, ServiceState::Stopped);
  }
  co_return Status{};
}

namespace {

// Every runtime out of the registries (those of failed services still being stopped too), each
// marked stopping, and the starts still building their plan cancelled: what quitting ends.
std::vector<std::shared_ptr<ServiceRuntime>> take_all_runtimes() {
  std::vector<std::shared_ptr<ServiceRuntime>> runtimes;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    for (auto& [id, runtime] : SUPERVISOR.runtimes) runtimes.push_back(std::move(runtime));
    SUPERVISOR.runtimes.clear();
    for (auto& runtime : SUPERVISOR.failing) runtimes.push_back(std::move(runtime));
    SUPERVISOR.failing.clear();
    for (auto& [id, pending] : SUPERVISOR.starts) pending->cancelled = true;
  }
  {
    std::lock_guard lock(TLS_PASSTHROUGH.lock);
    TLS_PASSTHROUGH.ports.clear();
  }
  for (const auto& runtime : runtimes) mark_stopping(*runtime);
  return runtimes;
}

}  // namespace

void stop_all_processes() {
  for (const auto& runtime : take_all_runtimes()) {
    for (const auto& w : with_pid(snapshot_handles(*runtime))) w->tree->signal(platform::TreeSignal::Kill);
  }
}

namespace {

struct QuitJoin {
  std::atomic<size_t> left;
  std::shared_ptr<runtime::Event> done = runtime::Event::create();
  explicit QuitJoin(size_t n) : left(n) {}
};

// One worker's end at the quit: a server that takes its signal only once it has started gets it
// once it has (wait_until_started; the others have theirs already), then the escalation time,
// then the kill.
runtime::Task<void> end_worker_at_quit(std::shared_ptr<WorkerProcess> worker, platform::TreeSignal signal,
                                       std::optional<uint16_t> starting_port, std::shared_ptr<QuitJoin> join) {
  const Timings t = timings();
  if (starting_port) {
    co_await wait_until_started(worker, *starting_port, Clock::time_point::max());
    std::vector<std::shared_ptr<WorkerProcess>> own = {worker};
    co_await signal_trees(std::move(own), signal);
  }
  const bool ended = co_await wait_exit_until(worker->exited, Clock::now() + t.escalation);
  if (!ended) {
    std::vector<std::shared_ptr<WorkerProcess>> left = {worker};
    co_await signal_trees(std::move(left), platform::TreeSignal::Kill);
  }
  if (join->left.fetch_sub(1) == 1) join->done->set();
}

}  // namespace

runtime::Task<void> stop_all_processes_cleanly() {
  const auto runtimes = take_all_runtimes();
  std::vector<std::shared_ptr<WorkerProcess>> workers;
  std::vector<platform::TreeSignal> signals;
  std::vector<std::optional<uint16_t>> starting_ports;
  for (const auto& runtime : runtimes) {
    std::lock_guard lock(runtime->slots_lock);
    for (size_t i = 0; i < runtime->slots.size(); ++i) {
      const auto& w = runtime->slots[i];
      if (!w || !w->pid || !w->tree) continue;
      workers.push_back(w);
      signals.push_back(runtime->clean_stop);
      starting_ports.push_back(runtime->stop_waits_for_start ? runtime->specs[i].ready_port : std::nullopt);
    }
  }
  if (workers.empty()) co_return;
  // Every tree its own clean signal, all in one job, so that the servers shut down side by side;
  // a server that takes it only once it has started gets it from its own end below.
  auto ask = [workers, signals, starting_ports] {
    for (size_t i = 0; i < workers.size(); ++i) {
      if (!starting_ports[i]) workers[i]->tree->signal(signals[i]);
    }
  };
  co_await runtime::run_blocking(std::move(ask));
  auto join = std::make_shared<QuitJoin>(workers.size());
  for (size_t i = 0; i < workers.size(); ++i) {
    runtime::spawn(end_worker_at_quit(workers[i], signals[i], starting_ports[i], join), "stopping a service at the quit");
  }
  co_await join->done->wait();
}

std::optional<uint16_t> tls_passthrough_port(const std::string& service_id) {
  std::lock_guard lock(TLS_PASSTHROUGH.lock);
  const auto it = TLS_PASSTHROUGH.ports.find(service_id);
  if (it == TLS_PASSTHROUGH.ports.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarvo::process
