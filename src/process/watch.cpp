// Watching a started service: its readiness probe and the exit watch of each worker.
#include <algorithm>

#include <fmt/format.h>

#include "process/crash_record.hpp"
#include "process/state.hpp"
#include "process/timings.hpp"
#include "process/workers.hpp"
#include "runtime/loopback.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {
namespace {

constexpr size_t kRestartsAllowed = 3;
constexpr auto kOutputWait = std::chrono::seconds(1);
// The most lines of a server's own words that its failed exit shows.
constexpr size_t kReasonLines = 5;

runtime::Task<void> output_read(std::shared_ptr<WorkerProcess> worker) {
  co_await worker->stdout_read->wait();
  co_await worker->stderr_read->wait();
}

std::string exit_message(const Result<platform::ChildExit>& outcome) {
  if (!outcome) return fmt::format("Process error: {}", outcome.error());
  if (outcome->signal) return fmt::format("Process killed by signal {}", *outcome->signal);
  if (outcome->code != 0) return fmt::format("Exited with code {}", outcome->code);
  return "Exited (code 0)";
}

bool clean_exit(const Result<platform::ChildExit>& outcome) {
  return outcome && !outcome->signal && outcome->code == 0;
}

// Arms `timer` to cancel what `socket` waits for once it is due.
template <class Socket>
void cancel_when_due(asio::steady_timer& timer, const std::shared_ptr<Socket>& socket) {
  timer.async_wait([socket](const asio::error_code& ec) {
    if (ec) return;
    asio::error_code ignored;
    socket->cancel(ignored);
  });
}

// One probe within `limit`: 127.0.0.1 first; where nothing listens there, [::1] (a server that
// binds "localhost" where it names ::1 first, as Vite does, listens there alone). With `greeting`
// the connection must also bring the server's first byte, unasked, within the limit. Runs on a
// strand of its own; the timer cancels the socket on it.
runtime::Task<bool> connect_on_strand(uint16_t port, std::chrono::milliseconds limit, bool greeting) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::steady_timer timer(ex, limit);
  cancel_when_due(timer, socket);
  const asio::error_code connected = co_await runtime::connect_loopback(*socket, port);
  bool answered = !connected;
  if (answered && greeting) {
    char byte = 0;
    asio::error_code ec;
    const size_t n =
        co_await socket->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    answered = !ec && n == 1;
  }
  timer.cancel();
  asio::error_code ignored;
  socket->close(ignored);
  co_return answered;
}

// What the worker's process wrote to its output since its spawn (this run's lines), without the
// worker's prefix; of one stream, or of both for none.
std::vector<std::string> output_of_run(const WorkerProcess& worker, const std::string& service_id,
                                       const std::string& prefix, std::optional<std::string_view> stream) {
  std::vector<std::string> out;
  for (auto& line : recent_logs(service_id, std::nullopt)) {
    if (line.seq <= worker.logged_before || line.stream == "system") continue;
    if (stream && line.stream != *stream) continue;
    if (!line.text.starts_with(prefix)) continue;
    out.push_back(line.text.substr(prefix.size()));
  }
  return out;
}

// What a server said about its exit (its LaunchSpec's ExitReason), the lines of this run only. From
// its error log file they are also logged, as its stderr, except those it wrote to its standard
// error as well (the log holds its output already, not that file).
std::vector<std::string> exit_reason_lines(const ServiceRuntime& runtime, size_t slot, const WorkerProcess& worker,
                                           const std::string& service_id, const std::string& env_id,
                                           const std::string& prefix) {
  const auto& reason = runtime.specs[slot].exit_reason;
  if (!reason) return {};
  if (!reason->error_log.empty()) {
    auto lines =
        tail_lines(reason->error_log, kReasonLines, worker.error_log_from, reason->markers, reason->request_marks);
    const auto said = output_of_run(worker, service_id, prefix, "stderr");
    for (const auto& line : lines_not_said(lines, said, reason->markers)) {
      emit_service_log(service_id, env_id, "stderr", prefix + line);
    }
    return lines;
  }
  return last_lines_holding(output_of_run(worker, service_id, prefix, std::nullopt), reason->markers, kReasonLines,
                            reason->request_marks);
}

std::string join_ports(const std::vector<uint16_t>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out;
}

// "port 8080", "ports 8080, 8443", "socket /run/a.sock" ..., joined by " and "; the singular
// for a list too when `singular`.
std::string addresses_text(const ReadyAddresses& awaited, bool singular) {
  std::string out;
  if (!awaited.ports.empty()) {
    out = fmt::format("{} {}", singular || awaited.ports.size() == 1 ? "port" : "ports", join_ports(awaited.ports));
  }
  if (!awaited.sockets.empty()) {
    std::string joined;
    for (size_t i = 0; i < awaited.sockets.size(); ++i) joined += (i == 0 ? "" : ", ") + awaited.sockets[i];
    if (!out.empty()) out += " and ";
    out += fmt::format("{} {}", singular || awaited.sockets.size() == 1 ? "socket" : "sockets", joined);
  }
  return out;
}

// The endpoint of a local socket; none for a path the system's addresses can't hold.
std::optional<asio::local::stream_protocol::endpoint> local_endpoint(const std::string& path) {
  try {
    return asio::local::stream_protocol::endpoint(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One connection to a local socket within `limit`, closed at once. Runs on a strand of its own;
// the timer cancels the socket on it.
runtime::Task<bool> connect_local_on_strand(std::string path, std::chrono::milliseconds limit) {
  const auto endpoint = local_endpoint(path);
  if (!endpoint) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::local::stream_protocol::socket>(ex);
  asio::steady_timer timer(ex, limit);
  cancel_when_due(timer, socket);
  asio::error_code connected;
  co_await socket->async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, connected));
  timer.cancel();
  asio::error_code ignored;
  socket->close(ignored);
  co_return !connected;
}

}  // namespace

std::string not_ready_text(const std::vector<uint16_t>& ports, long long seconds,
                           const std::vector<ProcessInfo>& processes) {
  return not_ready_text(ReadyAddresses{ports, {}}, seconds, processes);
}

std::string not_ready_text(const ReadyAddresses& awaited, long long seconds, const std::vector<ProcessInfo>& processes) {
  const auto& ports = awaited.ports;
  std::string text = fmt::format("Not ready on {} after {}s", addresses_text(awaited, true), seconds);
  std::vector<uint16_t> elsewhere;
  for (const auto& process : processes) {
    for (const uint16_t port : process.ports) {
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) elsewhere.push_back(port);
    }
  }
  std::sort(elsewhere.begin(), elsewhere.end());
  elsewhere.erase(std::unique(elsewhere.begin(), elsewhere.end()), elsewhere.end());
  if (!elsewhere.empty()) text += fmt::format(": it listens on {}; make it use $PORT", join_ports(elsewhere));
  return text;
}

runtime::Task<bool> port_answers(uint16_t port, std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(runtime::executor());
  co_return co_await asio::co_spawn(strand, connect_on_strand(port, limit, false), asio::use_awaitable);
}

runtime::Task<bool> server_greets(uint16_t port, std::chrono::milliseconds limit) {
  co_return co_await runtime::on_strand(runtime::new_strand(), connect_on_strand(port, limit, true));
}

runtime::Task<bool> socket_answers(std::string path, std::chrono::milliseconds limit) {
  co_return co_await runtime::on_strand(runtime::new_strand(), connect_local_on_strand(std::move(path), limit));
}

runtime::Task<void> watch_readiness(std::string service_id, std::string env_id, ReadyAddresses awaited,
                                    std::shared_ptr<ServiceRuntime> runtime) {
  const Timings t = timings();
  bool ready = false;
  if (awaited.ports.empty() && awaited.sockets.empty()) {
    co_await runtime::sleep_for(t.portless_pause);
    ready = !runtime->closing.load();
  } else {
    const auto deadline = std::chrono::steady_clock::now() + t.probe_deadline;
    ReadyAddresses pending = awaited;
    // The deadline is tested before a sweep only: a sweep that has begun is finished.
    while (std::chrono::steady_clock::now() < deadline && !runtime->closing.load()) {
      ReadyAddresses next;
      for (const uint16_t port : pending.ports) {
        const bool answers = co_await port_answers(port, t.connect_limit);
        if (!answers) next.ports.push_back(port);
      }
      for (const std::string& socket : pending.sockets) {
        const bool answers = co_await socket_answers(socket, t.connect_limit);
        if (!answers) next.sockets.push_back(socket);
      }
      if (next.ports.empty() && next.sockets.empty()) {
        ready = true;
        break;
      }
      pending = std::move(next);
      co_await runtime::sleep_for(t.sweep_pause);
    }
  }

  // What the processes listen on instead (a dev server that ignores PORT keeps its own).
  std::vector<ProcessInfo> processes;
  if (!ready && !runtime->closing.load()) {
    WorkerPids pids;
    const auto handles = snapshot_handles(*runtime);
    for (size_t i = 0; i < handles.size(); ++i) {
      if (handles[i]->pid) pids.emplace_back(i, *handles[i]->pid);
    }
    auto look = [pids = std::move(pids)] { return system_snapshot(pids, std::chrono::milliseconds(0)); };
    processes = co_await runtime::run_blocking(std::move(look));
  }

  if (!ready) {
    if (runtime->unregistered.load() || runtime->stopping.load() || !is_current_runtime(service_id, runtime)) {
      co_return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.probe_deadline).count();
    fail_service(runtime, service_id, env_id, not_ready_text(awaited, seconds, processes));
    co_return;
  }
  std::string line = "Running";
  if (!awaited.ports.empty() || !awaited.sockets.empty()) line = "Ready on " + addresses_text(awaited, false);
  // The test that the service still runs and the store of "running" share one hold: an exit
  // watch that takes the runtime out and stores "stopped" (or a failure) comes either before, and
  // nothing is stored here, or after, and its status follows this one.
  std::optional<ServiceLogLine> logged;
  std::optional<ServiceStatus> running;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    const auto it = SUPERVISOR.runtimes.find(service_id);
    if (it != SUPERVISOR.runtimes.end() && it->second == runtime && !runtime->unregistered.load() &&
        !runtime->stopping.load()) {
      runtime->ready.store(true);
      logged = store_log_locked(service_id, env_id, "system", std::move(line));
      running = store_status_locked(service_id, env_id, ServiceState::Running, {}, {}, {});
    }
  }
  if (!running) co_return;
  raise_log_event(*logged);
  raise_status_event(*running);
}

runtime::Task<void> watch_exit(platform::ChildProcess process, std::shared_ptr<ServiceRuntime> runtime,
                               size_t slot, std::shared_ptr<WorkerProcess> worker, std::string service_id,
                               std::string env_id) {
  // However this ends, a stop waiting for the worker is woken last.
  struct WakeStops {
    std::shared_ptr<ExitNotice> notice;
    ~WakeStops() { notice->set(); }
  } wake{worker->exited};

  const auto outcome = co_await process.wait();
  if (worker->pid) forget_process(*worker->pid, worker->start_mark);
  (void)co_await save_crash_record();
  // What it wrote last (a server's shutdown lines) reaches the log before its exit is reported;
  // a stream that something else keeps open isn't waited for long.
  (void)co_await runtime::with_time_limit(output_read(worker), kOutputWait);

  bool same_worker = false;
  {
    std::lock_guard lock(runtime->slots_lock);
    same_worker = runtime->slots[slot] == worker;
  }
  if (!same_worker || runtime->stopping.load() || runtime->unregistered.load() ||
      !is_current_runtime(service_id, runtime)) {
    co_return;
  }
  const std::string prefix = worker_prefix(runtime->specs.size(), slot);
  const std::string message = exit_message(outcome);

  if (runtime->auto_restart && runtime->ready.load()) {
    const Timings t = timings();
    bool give_up = false;
    {
      std::lock_guard lock(runtime->restarts_lock);
      const auto now = std::chrono::steady_clock::now();
      while (!runtime->restarts.empty() && now - runtime->restarts.front() > t.restart_window) {
        runtime->restarts.pop_front();
      }
      give_up = runtime->restarts.size() >= kRestartsAllowed;
      if (!give_up) runtime->restarts.push_back(now);
    }
    if (give_up) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.restart_window).count();
      fail_service(runtime, service_id, env_id,
                   fmt::format("{}{}; more than {} crashes within {}s — giving up", prefix, message,
                               kRestartsAllowed, seconds));
      co_return;
    }
    log_system(service_id, env_id, fmt::format("{}{} — restarting", prefix, message));
    const auto respawn = spawn_worker(runtime, slot, service_id, env_id);
    if (respawn.kind == SpawnOutcome::Failed) {
      fail_service(runtime, service_id, env_id, fmt::format("{}Restart failed: {}", prefix, respawn.error));
    }
    if (respawn.kind == SpawnOutcome::Spawned) {
      const Status recorded = co_await save_crash_record();
      if (!recorded) fail_service(runtime, service_id, env_id, recorded.error());
    }
    co_return;
  }

  const std::string text = prefix + message;
  if (clean_exit(outcome) && runtime->specs.size() == 1) {
    if (!unregister_runtime(runtime, service_id)) co_return;
    log_system(service_id, env_id, text);
    emit_service_status(service_id, env_id, ServiceState::Stopped);
    co_return;
  }
  // The server's own words say why, after the code, in the status (the log has them as the
  // server's lines). Not only before the port answered: a database opens its port before it
  // reads its tables, and may give up after.
  std::string error = text;
  const auto reason = exit_reason_lines(*runtime, slot, *worker, service_id, env_id, prefix);
  for (size_t i = 0; i < reason.size(); ++i) error += (i == 0 ? ". " : "\n") + reason[i];
  fail_service(runtime, service_id, env_id, text, error);
}

}  // namespace quarvo::process
