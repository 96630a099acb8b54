#include "process/inspect.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "json/write.hpp"
#include "platform/process.hpp"
#include "process/runtime_record.hpp"
#include "records/env_file.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotOurs = "That process doesn't belong to this service (it may have just exited).";

// What the runtime holds, copied under its own locks one after the other.
struct RuntimeView {
  WorkerPids workers;
  uint64_t recent_restarts = 0;
  std::vector<CommandInfo> commands;
  std::vector<uint16_t> ready_ports;
  std::vector<std::string> ready_sockets;
  std::optional<uint16_t> tls_port;
};

RuntimeView view_of(ServiceRuntime& runtime) {
  RuntimeView view;
  {
    std::lock_guard lock(runtime.slots_lock);
    for (size_t i = 0; i < runtime.slots.size(); ++i) {
      const auto& worker = runtime.slots[i];
      if (worker && worker->pid) view.workers.emplace_back(i, *worker->pid);
    }
  }
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(runtime.restarts_lock);
    for (const auto at : runtime.restarts) {
      // An entry later than now counts as just now.
      if (now < at || now - at < 60s) ++view.recent_restarts;
    }
  }
  const size_t count = runtime.specs.size();
  for (size_t i = 0; i < count; ++i) {
    const auto& spec = runtime.specs[i];
    CommandInfo info;
    if (count > 1) info.label = fmt::format("worker {}", i + 1);
    info.command = spec.program;
    for (const auto& a : spec.args) info.command += " " + a;
    info.cwd = spec.cwd;
    view.commands.push_back(std::move(info));
    if (spec.ready_port) view.ready_ports.push_back(*spec.ready_port);
    if (spec.ready_socket) view.ready_sockets.push_back(*spec.ready_socket);
  }
  view.tls_port = runtime.tls_port;
  return view;
}

void write_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += json::quote(key);
  out += ':';
}

void write_u64(std::string& out, std::string_view key, uint64_t value) {
  write_key(out, key);
  out += std::to_string(value);
}

void write_text(std::string& out, std::string_view key, std::string_view value) {
  write_key(out, key);
  out += json::quote(value);
}

void write_opt_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  write_key(out, key);
  out += value ? json::quote(*value) : "null";
}

template <class T>
void write_opt_number(std::string& out, std::string_view key, const std::optional<T>& value) {
  write_key(out, key);
  out += value ? std::to_string(*value) : "null";
}

void write_ports(std::string& out, std::string_view key, const std::vector<uint16_t>& ports) {
  write_key(out, key);
  out += '[';
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ports[i]);
  }
  out += ']';
}

void write_texts(std::string& out, std::string_view key, const std::vector<std::string>& texts) {
  write_key(out, key);
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += json::quote(texts[i]);
  }
  out += ']';
}

std::string process_json(const ProcessInfo& p) {
  std::string out = "{";
  write_u64(out, "pid", p.pid);
  write_opt_number(out, "parentPid", p.parent_pid);
  write_text(out, "name", p.name);
  write_key(out, "root");
  out += p.root ? "true" : "false";
  write_opt_number(out, "worker", p.worker);
  write_u64(out, "memoryBytes", p.memory_bytes);
  write_key(out, "cpuPercent");
  out += cpu_json(p.cpu_percent);
  write_u64(out, "startedAt", p.started_at);
  write_ports(out, "ports", p.ports);
  write_texts(out, "sockets", p.sockets);
  return out + "}";
}

std::string command_json(const CommandInfo& c) {
  std::string out = "{";
  write_text(out, "label", c.label);
  write_text(out, "command", c.command);
  write_text(out, "cwd", c.cwd);
  return out + "}";
}

}  // namespace

std::string cpu_json(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string inspection_json(const ServiceInspection& r) {
  std::string out = "{";
  write_text(out, "serviceId", r.service_id);
  write_text(out, "envId", r.env_id);
  write_text(out, "status", service_state_name(r.status));
  write_opt_text(out, "startedAt", r.started_at);
  write_opt_text(out, "error", r.error);
  write_key(out, "commands");
  out += '[';
  for (size_t i = 0; i < r.commands.size(); ++i) {
    if (i > 0) out += ',';
    out += command_json(r.commands[i]);
  }
  out += ']';
  write_key(out, "processes");
  out += '[';
  for (size_t i = 0; i < r.processes.size(); ++i) {
    if (i > 0) out += ',';
    out += process_json(r.processes[i]);
  }
  out += ']';
  write_u64(out, "memoryBytes", r.memory_bytes);
  write_key(out, "cpuPercent");
  out += cpu_json(r.cpu_percent);
  write_ports(out, "listeningPorts", r.listening_ports);
  write_texts(out, "listeningSockets", r.listening_sockets);
  write_u64(out, "recentRestarts", r.recent_restarts);
  write_ports(out, "readyPorts", r.ready_ports);
  write_texts(out, "readySockets", r.ready_sockets);
  write_opt_number(out, "tlsPort", r.tls_port);
  write_text(out, "dataDir", r.data_dir);
  return out + "}";
}

runtime::Task<Result<ServiceInspection>> inspect_service(std::string env_id, std::string service_id,
                                                         std::chrono::milliseconds between) {
  const auto env = records::require_env(env_id, "Environment not found");
  if (!env) co_return fail(env.error());
  const bool known = std::any_of(env->services.begin(), env->services.end(),
                                 [&](const records::ServiceConfig& s) { return s.id == service_id; });
  if (!known) co_return fail("Service not found");

  ServiceInspection report;
  report.service_id = service_id;
  report.env_id = env_id;
  std::optional<ServiceStatus> status;
  {
    auto statuses = service_statuses();
    const auto it = statuses.find(service_id);
    if (it != statuses.end()) status = std::move(it->second);
  }

  std::shared_ptr<ServiceRuntime> runtime;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    const auto it = SUPERVISOR.runtimes.find(service_id);
    if (it != SUPERVISOR.runtimes.end()) runtime = it->second;
  }
  RuntimeView view;
  if (runtime) {
    view = view_of(*runtime);
    runtime.reset();
  }
  report.commands = std::move(view.commands);
  report.recent_restarts = view.recent_restarts;
  report.ready_ports = std::move(view.ready_ports);
  report.ready_sockets = std::move(view.ready_sockets);
  report.tls_port = view.tls_port;

  if (!view.workers.empty()) {
    Result<std::vector<ProcessInfo>> rows = fail(std::string("the process snapshot ended without a result"));
    try {
      auto job = [workers = view.workers, between] { return system_snapshot(workers, between); };
      rows = co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      rows = fail(fmt::format("the process snapshot failed: {}", e.what()));
    }
    if (!rows) co_return fail(std::move(rows.error()));
    report.processes = std::move(*rows);
  }

  double cpu = 0;
  for (const auto& p : report.processes) {
    report.memory_bytes += p.memory_bytes;
    cpu += p.cpu_percent;
    report.listening_ports.insert(report.listening_ports.end(), p.ports.begin(), p.ports.end());
    report.listening_sockets.insert(report.listening_sockets.end(), p.sockets.begin(), p.sockets.end());
  }
  std::sort(report.listening_sockets.begin(), report.listening_sockets.end());
  report.listening_sockets.erase(std::unique(report.listening_sockets.begin(), report.listening_sockets.end()),
                                 report.listening_sockets.end());
  report.cpu_percent = static_cast<float>(std::min(cpu, 100.0));
  std::sort(report.listening_ports.begin(), report.listening_ports.end());
  report.listening_ports.erase(std::unique(report.listening_ports.begin(), report.listening_ports.end()),
                               report.listening_ports.end());
  report.data_dir = util::lossy_utf8(records::service_data_dir(env_id, service_id).string());

  if (status) {
    report.status = status->status;
    report.started_at = std::move(status->started_at);
    report.error = std::move(status->error);
  }
  co_return report;
}

runtime::Task<Result<ServiceInspection>> inspect_service(std::string env_id, std::string service_id) {
  return inspect_service(std::move(env_id), std::move(service_id), 300ms);
}

runtime::Task<Status> kill_service_process(std::string env_id, std::string service_id, uint32_t pid) {
  auto report = co_await inspect_service(std::move(env_id), std::move(service_id));
  if (!report) co_return fail(std::move(report.error()));
  const auto row = std::find_if(report->processes.begin(), report->processes.end(),
                                [&](const ProcessInfo& p) { return p.pid == pid; });
  if (row == report->processes.end()) co_return fail(std::string(kNotOurs));
  // The mark ties the pid to the process the snapshot saw: if that one ended since and its id was
  // given to another process, the kill does nothing.
  const uint64_t mark = row->start_mark;
  Status killed = fail(std::string("the process kill ended without a result"));
  try {
    auto job = [pid, mark] { platform::kill_process_tree(pid, mark); };
    co_await runtime::run_blocking(std::move(job));
    killed = Status{};
  } catch (const std::exception& e) {
    killed = fail(fmt::format("the process kill failed: {}", e.what()));
  }
  co_return killed;
}

}  // namespace quarvo::process
