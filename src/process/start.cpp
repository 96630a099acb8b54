// Starting a service: the busy test, the plan, the runtime, the workers and their output.
#include <fmt/format.h>

#include "platform/process.hpp"
#include "process/crash_record.hpp"
#include "process/php_launcher.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "process/timings.hpp"
#include "process/workers.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {
namespace {

std::vector<std::string> env_block(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The text split at line feeds, a carriage return before one removed; empty lines kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && line.ends_with('\r')) line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

struct Settled {
  bool cancelled = false;
  std::optional<ServiceStatus> stopped;  // to raise, when a cancelled start still read "starting"
  std::vector<ServiceLogLine> logged;    // to raise: the command lines of a registered runtime
};

// Ends the pending start under SUPERVISOR.lock. When a stop cancelled it, the start does nothing
// more (a status still "starting" becomes "stopped"); otherwise `runtime`, when given, is
// registered in the same hold, so that a stop either finds the runtime or cancels the start, and
// its command lines go into the log there, before anything a stop of it logs.
Settled settle_start(const std::string& service_id, const std::string& env_id,
                     const std::shared_ptr<PendingStart>& ticket,
                     const std::shared_ptr<ServiceRuntime>& runtime, std::vector<std::string> command_lines = {}) {
  Settled out;
  std::lock_guard lock(SUPERVISOR.lock);
  const auto it = SUPERVISOR.starts.find(service_id);
  if (it != SUPERVISOR.starts.end() && it->second == ticket) SUPERVISOR.starts.erase(it);
  out.cancelled = ticket->cancelled;
  if (out.cancelled) {
    const auto st = SUPERVISOR.statuses.find(service_id);
    if (st != SUPERVISOR.statuses.end() && st->second.status == ServiceState::Starting) {
      out.stopped = store_status_locked(service_id, env_id, ServiceState::Stopped, {}, {}, {});
    }
  } else if (runtime) {
    SUPERVISOR.runtimes.insert_or_assign(service_id, runtime);
    for (auto& line : command_lines) {
      out.logged.push_back(store_log_locked(service_id, env_id, "system", std::move(line)));
    }
  }
  return out;
}

bool cancelled_start(const std::string& service_id, const std::string& env_id,
                     const std::shared_ptr<PendingStart>& ticket) {
  const auto settled = settle_start(service_id, env_id, ticket, nullptr);
  if (settled.stopped) raise_status_event(*settled.stopped);
  return settled.cancelled;
}

// A start that ends before any runtime exists: the reason as a system line and as the error.
void fail_start(const std::string& service_id, const std::string& env_id, const std::string& message) {
  log_system(service_id, env_id, message);
  emit_service_status(service_id, env_id, ServiceState::Error, std::nullopt, std::nullopt, message);
}

std::string port_taken_text(uint16_t port, const std::string& service_name) {
  return fmt::format("Port {} is already in use by another program, so {} can't listen on it. Stop that program "
                     "or give the service another port.",
                     port, service_name);
}

// The first of the ports that something already listens on (or holds), or none.
runtime::Task<std::optional<uint16_t>> first_taken_port(std::vector<uint16_t> ports) {
  if (ports.empty()) co_return std::nullopt;
  auto probe = [ports = std::move(ports)]() -> std::optional<uint16_t> {
    for (const uint16_t port : ports) {
      if (!store::port_is_free(port)) return port;
    }
    return std::nullopt;
  };
  co_return co_await runtime::run_blocking(std::move(probe));
}

}  // namespace

std::string worker_prefix(size_t spec_count, size_t slot) {
  if (spec_count < 2) return {};
  return fmt::format("[worker {}] ", slot + 1);
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    pending_.append(bytes.substr(0, take));
    while (pending_.size() > max_) {
      // Cut before a character that would otherwise be split (UTF-8 continuation bytes are 10xxxxxx).
      size_t cut = max_;
      for (size_t back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
      }
      if ((static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) cut = max_;
      lines.push_back(pending_.substr(0, cut));
      pending_.erase(0, cut);
    }
    if (nl == std::string_view::npos) break;
    lines.push_back(std::move(pending_));
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

std::string log_text(std::string_view raw) {
  std::string text = util::lossy_utf8(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

runtime::Task<void> read_output_lines(platform::OutputPipe pipe, std::string service_id, std::string env_id,
                                      std::string prefix, std::string stream) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  std::vector<char> buffer(8192);
  for (;;) {
    auto n = co_await pipe.read_some(buffer.data(), buffer.size());
    if (!n) co_return;  // a read error ends the reader silently
    if (*n == 0) break;
    lines.clear();
    splitter.feed(std::string_view(buffer.data(), *n), lines);
    for (const auto& line : lines) emit_service_log(service_id, env_id, stream, prefix + log_text(line));
  }
  const auto rest = splitter.finish();
  if (rest) emit_service_log(service_id, env_id, stream, prefix + log_text(*rest));
}

namespace {

// read_output_lines, then the stream's end marked, however the reading ends.
runtime::Task<void> read_then_mark(platform::OutputPipe pipe, std::string service_id, std::string env_id,
                                   std::string prefix, std::string stream, std::shared_ptr<runtime::Event> read) {
  const runtime::SetAtEnd mark(std::move(read));
  co_await read_output_lines(std::move(pipe), std::move(service_id), std::move(env_id), std::move(prefix),
                             std::move(stream));
}

}  // namespace

SpawnOutcome spawn_worker(const std::shared_ptr<ServiceRuntime>& runtime, size_t slot,
                          const std::string& service_id, const std::string& env_id) {
  const LaunchSpec& spec = runtime->specs[slot];
  platform::ChildSpec child;
  if (spec.shell) {
    platform::run_through_shell(child, spec.program);
  } else {
    child.program = spec.program;
    child.args = spec.args;
  }
  child.cwd = spec.cwd;
  child.env = env_block(spec.env);

  std::optional<platform::ChildProcess> process;
  auto worker = std::make_shared<WorkerProcess>();
  // Where this run's words will begin.
  if (spec.exit_reason && !spec.exit_reason->error_log.empty()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(spec.exit_reason->error_log, ec);
    worker->error_log_from = ec ? 0 : static_cast<uint64_t>(size);
  }
  worker->logged_before = last_log_seq(service_id);
  {
    // Spawning under the slots lock: a stop marks the runtime under the same lock, so it either
    // refuses this spawn or finds the new worker in its slot.
    std::lock_guard lock(runtime->slots_lock);
    if (runtime->stopping.load()) return {SpawnOutcome::Refused, {}};
    auto spawned = platform::spawn_child(child);
    if (!spawned) return {SpawnOutcome::Failed, std::move(spawned.error())};
    worker->pid = spawned->pid();
    // The child is ours until its exit is collected, so its id can't name another process yet.
    worker->start_mark = platform::process_start_mark(*worker->pid).value_or(0);
    worker->tree = spawned->tree();
    runtime->slots[slot] = worker;
    process.emplace(std::move(*spawned));
  }
  // Into the crash record; the caller writes it before the start (or restart) is reported.
  if (worker->start_mark != 0) {
    record_process({service_id, env_id, *worker->pid, worker->start_mark, runtime->clean_stop, worker->tree->mark()});
  }
  const std::string prefix = worker_prefix(runtime->specs.size(), slot);
  runtime::spawn(read_then_mark(process->take_stdout(), service_id, env_id, prefix, "stdout", worker->stdout_read),
                 "service output");
  runtime::spawn(read_then_mark(process->take_stderr(), service_id, env_id, prefix, "stderr", worker->stderr_read),
                 "service output");
  runtime::spawn(watch_exit(std::move(*process), runtime, slot, worker, service_id, env_id), "exit watch");
  return {SpawnOutcome::Spawned, {}};
}

void fail_service(const std::shared_ptr<ServiceRuntime>& runtime, const std::string& service_id,
                  const std::string& env_id, const std::string& message) {
  fail_service(runtime, service_id, env_id, message, message);
}

namespace {

runtime::Task<void> stop_failed_workers(std::shared_ptr<ServiceRuntime> runtime) {
  co_await stop_workers(runtime, std::chrono::steady_clock::time_point::max(), timings().escalation);
  std::lock_guard lock(SUPERVISOR.lock);
  std::erase(SUPERVISOR.failing, runtime);
}

}  // namespace

void fail_service(const std::shared_ptr<ServiceRuntime>& runtime, const std::string& service_id,
                  const std::string& env_id, const std::string& message, const std::string& error) {
  // Whoever takes the runtime out reports the service's end: a stop or an exit watch that came
  // first has told it already.
  if (unregister_runtime(runtime, service_id)) {
    log_system(service_id, env_id, message);
    emit_service_status(service_id, env_id, ServiceState::Error, std::nullopt, std::nullopt, error);
  }
  // Its workers stay within the quit's reach until they have ended.
  {
    std::lock_guard lock(SUPERVISOR.lock);
    SUPERVISOR.failing.push_back(runtime);
  }
  runtime::spawn(stop_failed_workers(runtime), "stopping a failed service");
}

runtime::Task<Status> start_service(std::string env_id, std::string service_id) {
  return start_service(std::move(env_id), std::move(service_id), runtime::next_order());
}

runtime::Task<Status> start_service(std::string env_id, std::string service_id, uint64_t order) {
  // What an earlier run left running is ended first: its ports are free before anything starts.
  co_await wait_for_left_overs();
  const auto looked_up = records::lookup_env(env_id);
  if (!looked_up) co_return fail(looked_up.error());
  const std::optional<records::Environment>& env = *looked_up;
  const records::ServiceConfig* found = nullptr;
  if (env) {
    for (const auto& s : env->services) {
      if (s.id == service_id) found = &s;
      if (found != nullptr) break;
    }
  }
  if (found == nullptr) co_return fail("Service not found");
  const records::ServiceConfig service = *found;

  // The busy test and "starting" in one hold: of two starts at once, one goes on.
  std::shared_ptr<PendingStart> ticket;
  ServiceStatus starting;
  bool revived = false;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    if (!take_turn_locked(service_id, order)) co_return Status{};
    const auto st = SUPERVISOR.statuses.find(service_id);
    const bool busy = (st != SUPERVISOR.statuses.end() && (st->second.status == ServiceState::Starting ||
                                                           st->second.status == ServiceState::Running ||
                                                           st->second.status == ServiceState::Stopping)) ||
                      SUPERVISOR.runtimes.contains(service_id);
    const auto pending = SUPERVISOR.starts.find(service_id);
    if (pending != SUPERVISOR.starts.end() && pending->second->cancelled && !busy) {
      // A stop cancelled a start whose plan is still being built: that start goes on after all.
      pending->second->cancelled = false;
      revived = true;
    } else if (busy || pending != SUPERVISOR.starts.end()) {
      co_return Status{};
    } else {
      ticket = std::make_shared<PendingStart>();
      SUPERVISOR.starts.emplace(service_id, ticket);
    }
    starting = store_status_locked(service_id, env_id, ServiceState::Starting, {}, {}, {});
  }
  raise_status_event(starting);
  log_system(service_id, env_id, fmt::format("Starting {}...", service.name));
  if (revived) co_return Status{};

  // A port that something else listens on fails the start at once, before anything is prepared
  // or spawned: the readiness probe would take the other program for this service. (FastCGI
  // workers on local sockets use no port.)
  if (service.port && listens_on_its_port(service)) {
    std::vector<uint16_t> own = {*service.port};
    const auto taken = co_await first_taken_port(std::move(own));
    if (taken) {
      if (cancelled_start(service_id, env_id, ticket)) co_return Status{};
      fail_start(service_id, env_id, port_taken_text(*taken, service.name));
      co_return Status{};
    }
  }

  std::vector<std::string> notes;
  auto plan = co_await build_launch_plan(*env, service, notes);
  if (!plan) {
    if (cancelled_start(service_id, env_id, ticket)) co_return Status{};
    for (auto& line : split_lines(plan.error())) log_system(service_id, env_id, std::move(line));
    emit_service_status(service_id, env_id, ServiceState::Error, std::nullopt, std::nullopt, plan.error());
    co_return Status{};
  }
  if (plan->specs.empty()) {
    if (cancelled_start(service_id, env_id, ticket)) co_return Status{};
    fail_start(service_id, env_id, std::string("Nothing to launch"));
    co_return Status{};
  }
  for (auto& w : plan->warnings) notes.push_back(std::move(w));
  for (const auto& note : notes) log_system(service_id, env_id, fmt::format("Warning: {}", note));

  std::vector<uint16_t> ready_ports;
  std::vector<std::string> ready_sockets;
  for (const auto& spec : plan->specs) {
    if (spec.ready_port) ready_ports.push_back(*spec.ready_port);
    if (spec.ready_socket) ready_sockets.push_back(*spec.ready_socket);
  }
  {
    // The plan's other ports (more workers, a web server's HTTPS port) likewise.
    std::vector<uint16_t> others;
    for (const uint16_t p : ready_ports) {
      if (p != service.port) others.push_back(p);
    }
    if (plan->tls_port) others.push_back(*plan->tls_port);
    const auto taken = co_await first_taken_port(std::move(others));
    if (taken) {
      // No runtime will hand the HTTPS port back.
      if (plan->tls_port) store::release_ports({*plan->tls_port});
      if (cancelled_start(service_id, env_id, ticket)) co_return Status{};
      fail_start(service_id, env_id, port_taken_text(*taken, service.name));
      co_return Status{};
    }
  }
  auto runtime = std::make_shared<ServiceRuntime>(*plan);
  const size_t count = runtime->specs.size();
  // Logged only once the start is going to spawn: a start that a stop cancelled meanwhile shows no
  // command line of a process that never ran.
  std::vector<std::string> command_lines;
  for (size_t i = 0; i < count; ++i) {
    const auto& spec = runtime->specs[i];
    std::string line = spec.program;
    for (const auto& a : spec.args) line += " " + a;
    command_lines.push_back(fmt::format("{}$ {}", worker_prefix(count, i), line));
  }

  const auto settled = settle_start(service_id, env_id, ticket, runtime, std::move(command_lines));
  for (const auto& line : settled.logged) raise_log_event(line);
  if (settled.stopped) raise_status_event(*settled.stopped);
  if (settled.cancelled) {
    // The runtime was never registered, so nothing else hands its HTTPS port back.
    if (runtime->tls_port) store::release_ports({*runtime->tls_port});
    co_return Status{};
  }

  if (runtime->tls_port) {
    {
      std::lock_guard lock(TLS_PASSTHROUGH.lock);
      TLS_PASSTHROUGH.ports.insert_or_assign(service_id, *runtime->tls_port);
    }
    log_system(service_id, env_id,
               fmt::format("HTTPS listener on port {} (the Quarvo proxy passes HTTPS for this domain through)",
                           *runtime->tls_port));
  }

  for (size_t i = 0; i < count; ++i) {
    const auto outcome = spawn_worker(runtime, i, service_id, env_id);
    if (outcome.kind == SpawnOutcome::Refused) co_return Status{};
    if (outcome.kind == SpawnOutcome::Failed) {
      if (!runtime->unregistered.load()) {
        fail_service(runtime, service_id, env_id,
                     fmt::format("{}Failed to spawn: {}", worker_prefix(count, i), outcome.error));
      }
      co_return Status{};
    }
  }

  // What runs is on disk before the start is reported: should this run end without stopping it,
  // the next one ends it. A service whose processes can't be recorded doesn't run.
  const Status recorded = co_await save_crash_record();
  if (!recorded) {
    if (!runtime->unregistered.load()) fail_service(runtime, service_id, env_id, recorded.error());
    co_return Status{};
  }

  // "starting" again with the pid and the start time, unless the service has already ended (a
  // worker exited, a stop finished): the test and the store share one hold, so a later failure's
  // status always comes after this one.
  const auto pid = first_worker_pid(*runtime);
  std::optional<ServiceStatus> started;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    const auto it = SUPERVISOR.runtimes.find(service_id);
    if (it != SUPERVISOR.runtimes.end() && it->second == runtime && !runtime->unregistered.load()) {
      started = store_status_locked(service_id, env_id, ServiceState::Starting, pid, util::now_rfc3339(), {});
    }
  }
  if (!started) co_return Status{};
  raise_status_event(*started);
  runtime::spawn(watch_readiness(service_id, env_id, ReadyAddresses{std::move(ready_ports), std::move(ready_sockets)}, runtime),
                 "readiness probe");
  co_return Status{};
}

}  // namespace quarvo::process
