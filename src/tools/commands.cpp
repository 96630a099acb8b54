#include "tools/commands.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/proxy_control.hpp"
#include "json/write.hpp"
#include "net/http.hpp"
#include "packages/catalog.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "records/env_file.hpp"
#include "tools/mailpit.hpp"
#include "tools/phpmyadmin.hpp"
#include "tools/tool_process.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::tools {
namespace {

using records::ServiceKind;

struct Counts {
  uint64_t total = 0;
  uint64_t unread = 0;
};

// Mailpit's own message list: its two totals, or none for any problem at all.
std::optional<Counts> parse_counts(const std::string& body) {
  try {
    const auto value = nlohmann::json::parse(body);
    if (!value.is_object()) return std::nullopt;
    const auto total = value.find("total");
    const auto unread = value.find("unread");
    if (total == value.end() || unread == value.end()) return std::nullopt;
    if (!total->is_number_unsigned() || !unread->is_number_unsigned()) return std::nullopt;
    return Counts{total->get<uint64_t>(), unread->get<uint64_t>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

runtime::Task<std::optional<Counts>> message_counts(uint16_t port) {
  net::ClientOptions options;
  options.time_limit = std::chrono::seconds(3);
  auto client = net::Client::create(options);
  if (!client) co_return std::nullopt;
  // Mailpit's API asks for the same login as its web interface.
  net::Headers headers;
  auto authorization = mailpit_authorization();
  if (authorization) headers.emplace_back("Authorization", std::move(*authorization));
  auto response = co_await client->get(fmt::format("http://127.0.0.1:{}/api/v1/messages?limit=1", port),
                                       std::move(headers));
  if (!response || response->status() < 200 || response->status() > 299 || response->body_error) co_return std::nullopt;
  co_return parse_counts(response->body);
}

Result<std::string> tool_url(std::string_view host) {
  auto url = core::env_url(host);
  if (!url) return url;
  return *url + "/";
}

runtime::Task<Status> run_stop(void (*stop)()) {
  try {
    auto job = [stop] { stop(); };
    co_await runtime::run_blocking(job);
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  }
  co_return Status{};
}

// Starts the database service unless it starts or runs already, then waits until it runs.
runtime::Task<Status> database_running(std::string env_id, records::ServiceConfig service) {
  const auto state_of = [&]() -> std::optional<process::ServiceStatus> {
    const auto statuses = process::service_statuses();
    const auto found = statuses.find(service.id);
    if (found == statuses.end()) return std::nullopt;
    return found->second;
  };
  const auto before = state_of();
  if (!before || (before->status != process::ServiceState::Starting && before->status != process::ServiceState::Running)) {
    auto started = co_await process::start_service(env_id, service.id);
    if (!started) co_return fail(std::move(started.error()));
  }
  const ToolTimings t = tool_timings();
  const auto deadline = std::chrono::steady_clock::now() + t.database_deadline;
  for (;;) {
    const auto now = state_of();
    if (now && now->status == process::ServiceState::Running) co_return Status{};
    if (now && now->status == process::ServiceState::Stopped) {
      co_return fail(fmt::format("{} stopped before it was ready.", service.name));
    }
    if (now && now->status == process::ServiceState::Error) {
      std::string message = fmt::format("{} failed to start: {}", service.name, now->error.value_or(""));
      while (!message.empty() && (message.back() == ':' || message.back() == ' ')) message.pop_back();
      co_return fail(std::move(message));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      co_return fail(fmt::format("{} didn't start within {}s.", service.name,
                                 std::chrono::duration_cast<std::chrono::seconds>(t.database_deadline).count()));
    }
    co_await runtime::sleep_for(t.database_pause);
  }
}

}  // namespace

runtime::Task<Result<std::string>> mail_status() {
  const auto url = tool_url("mail.localhost");
  if (!url) co_return fail(url.error());
  const auto installed = packages::installed_for_kind(ServiceKind::Mailpit);
  const auto ports = mailpit_ports();
  std::optional<Counts> counts;
  if (ports) counts = co_await message_counts(ports->second);
  json::Ordered o = json::Ordered::object();
  o["installed"] = !installed.empty();
  o["running"] = ports.has_value();
  o["url"] = *url;
  o["smtpHost"] = "127.0.0.1";
  o["smtpPort"] = current_smtp_port();
  if (!installed.empty()) o["catalogId"] = installed.front().entry.id;
  if (counts) {
    o["total"] = counts->total;
    o["unread"] = counts->unread;
  }
  if (installed.empty()) {
    o["error"] = std::string(kInstallMailpit);
  } else if (!ports) {
    const auto error = mailpit_last_error();
    if (error) o["error"] = *error;
  }
  co_return json::compact(o);
}

runtime::Task<Status> open_mail(Opener open) {
  auto started = co_await start_mailpit();
  if (!started) co_return fail(std::move(started.error()));
  const auto url = tool_url("mail.localhost");
  if (!url) co_return fail(url.error());
  co_return open(*url);
}

runtime::Task<Status> stop_mail() { return run_stop(&stop_mailpit); }

Result<std::string> phpmyadmin_status() {
  const auto url = tool_url("phpmyadmin.localhost");
  if (!url) return fail(url.error());
  const bool running = phpmyadmin_running();
  json::Ordered o = json::Ordered::object();
  const auto selection = resolve_phpmyadmin();
  o["installed"] = selection.has_value();
  o["running"] = running;
  o["url"] = *url;
  if (selection) {
    o["catalogId"] = selection->entry.id;
    if (selection->php) o["phpCatalogId"] = selection->php->entry.id;
  }
  if (!selection) {
    o["error"] = std::string(kInstallPhpMyAdmin);
  } else if (!system_php_may_serve(*selection)) {
    o["error"] = php_requirement_text(selection->entry);
  } else if (!running) {
    if (auto error = phpmyadmin_last_error()) o["error"] = *error;
  }
  return json::compact(o);
}

runtime::Task<Status> open_phpmyadmin(std::optional<std::string> env_id, std::optional<std::string> service_id,
                                      Opener open) {
  std::optional<size_t> server_number;
  if (env_id && service_id) {
    const auto env = records::require_env(*env_id, fmt::format("Environment not found: {}", *env_id));
    if (!env) co_return fail(env.error());
    const auto service = std::find_if(env->services.begin(), env->services.end(),
                                      [&](const records::ServiceConfig& s) { return s.id == *service_id; });
    if (service == env->services.end()) co_return fail(fmt::format("Service not found: {}", *service_id));
    if (service->kind == ServiceKind::Mysql) {
      // What is missing is said before anything is started.
      const auto selection = co_await resolve_phpmyadmin_adding_system_php();
      if (!selection) co_return fail(std::string(kInstallPhpMyAdmin));
      if (!selection->php) co_return fail(php_requirement_text(selection->entry));
      auto running = co_await database_running(*env_id, *service);
      if (!running) co_return fail(std::move(running.error()));
      const auto envs = records::read_envs(records::envs_path());
      if (!envs) co_return fail(envs.error());
      const auto servers = list_phpmyadmin_servers(*envs);
      for (size_t i = 0; i < servers.size(); ++i) {
        if (servers[i].env_id == *env_id && servers[i].service_id == *service_id) {
          server_number = i + 1;
          break;
        }
      }
    }
  }
  auto started = co_await start_phpmyadmin();
  if (!started) co_return fail(std::move(started.error()));
  auto base = tool_url("phpmyadmin.localhost");
  if (!base) co_return fail(base.error());
  std::string url = *base;
  if (server_number) url = fmt::format("{}index.php?server={}", url, *server_number);
  co_return open(url);
}

runtime::Task<Status> stop_phpmyadmin_server() { return run_stop(&tools::stop_phpmyadmin); }

}  // namespace quarvo::tools
