#include "proxy/https_commands.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "json/write.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "proxy/https.hpp"
#include "records/env_file.hpp"
#include "tls/ca.hpp"
#include "tls/trust.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

constexpr std::string_view kRestartWebServers =
    "Restart running Nginx or Apache services to serve HTTPS from the web server directly.";

}  // namespace

std::string rfc3339_utc(int64_t unix_seconds) {
  // Years 0..9999 only: -62167219200 is 0000-01-01T00:00:00Z, 253402300799 is 9999-12-31T23:59:59Z.
  if (unix_seconds < -62167219200LL || unix_seconds > 253402300799LL) return "";
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string https_status_json(const HttpsStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = s.enabled;
  o["port"] = s.port;
  o["running"] = s.running;
  o["caInstalled"] = s.ca_installed;
  if (s.ca_path) o["caPath"] = *s.ca_path;
  if (s.ca_subject) o["caSubject"] = *s.ca_subject;
  if (s.ca_expires) o["caExpires"] = *s.ca_expires;
  if (s.error) o["error"] = *s.error;
  return json::compact(o);
}

Result<HttpsStatus> trust_ca_status(bool force) {
  const auto read = core::read_settings();
  if (!read) return fail(read.error());
  const core::Settings& settings = *read;
  const core::ListenerState listener = https_listener_state();
  HttpsStatus s;
  s.enabled = settings.https_enabled;
  s.running = listener.running;
  s.port = listener.running ? listener.port : settings.https_port;
  const auto listener_message = [] {
    return https_last_error().value_or("The HTTPS listener isn't running.");
  };
  const std::string not_trusted(tls::trust_store_texts().not_trusted);

  const auto ca = tls::ensure_ca();
  if (!ca) {
    s.error = ca.error();
    return s;
  }
  if (!*ca) {
    if (s.enabled) s.error = s.running ? not_trusted : listener_message();
    return s;
  }
  const tls::LocalCa& loaded = **ca;
  const tls::StoreLook look = tls::look_for_ca(loaded.id, force);
  s.ca_installed = look.installed;
  s.ca_path = util::path_text(tls::ca_dir() / "quarvo-ca.pem");
  s.ca_subject = loaded.subject_cn;
  s.ca_expires = rfc3339_utc(loaded.not_after);
  if (s.enabled && !s.running) {
    s.error = listener_message();
  } else if (s.enabled && !s.ca_installed) {
    // A store that couldn't be looked into says why; one that was looked into lacks the CA.
    s.error = look.problem.value_or(not_trusted);
  }
  return s;
}

bool web_servers_need_restart() {
  const auto statuses = process::service_statuses();
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) return false;
  for (const auto& env : *envs) {
    for (const auto& service : env.services) {
      if (service.kind != records::ServiceKind::Nginx && service.kind != records::ServiceKind::Apache) continue;
      const auto it = statuses.find(service.id);
      if (it == statuses.end() || it->second.status != process::ServiceState::Running) continue;
      if (!process::tls_passthrough_port(service.id)) return true;
    }
  }
  return false;
}

runtime::Task<Result<std::string>> system_enable_https() {
  auto create = [] { return tls::create_ca(); };
  const Result<tls::LocalCa> ca = co_await runtime::run_blocking(std::move(create));
  if (!ca) co_return fail(ca.error());
  auto look = [id = ca->id] { return tls::ca_in_store(id, true); };
  const bool trusted = co_await runtime::run_blocking(std::move(look));
  if (!trusted) {
    auto add = [loaded = *ca] { return tls::add_ca_to_store(loaded); };
    const Status added = co_await runtime::run_blocking(std::move(add));
    if (!added) co_return fail(added.error());
  }
  const auto changed = core::change_settings([](core::Settings& s) { s.https_enabled = true; });
  if (!changed) co_return fail(changed.error());
  const uint16_t first = changed->after.https_port;
  const uint16_t bound = co_await start_https_listener(first);
  auto status_job = [] { return trust_ca_status(true); };
  Result<HttpsStatus> read = co_await runtime::run_blocking(std::move(status_job));
  if (!read) co_return fail(read.error());
  HttpsStatus status = std::move(*read);
  if (bound != 0 && !status.error) {
    auto restart_job = [] { return web_servers_need_restart(); };
    const bool restart = co_await runtime::run_blocking(std::move(restart_job));
    if (restart) status.error = std::string(kRestartWebServers);
  }
  co_return https_status_json(status);
}

runtime::Task<Result<std::string>> system_disable_https(bool remove_ca) {
  // Settings that can't be read refuse the change before anything is stopped.
  const auto changed = core::change_settings([](core::Settings& s) { s.https_enabled = false; });
  if (!changed) co_return fail(changed.error());
  stop_https_listener();
  clear_https_last_error();
  if (remove_ca) {
    auto load = [] { return tls::ensure_ca(); };
    const Result<std::optional<tls::LocalCa>> ca = co_await runtime::run_blocking(std::move(load));
    if (ca && *ca) {
      // Held by any of the user's databases, it is taken out of all of them.
      auto look = [id = (*ca)->id] { return tls::ca_anywhere_in_store(id); };
      const bool trusted = co_await runtime::run_blocking(std::move(look));
      if (trusted) {
        auto remove = [loaded = **ca] { return tls::remove_ca_from_store(loaded); };
        const Status removed = co_await runtime::run_blocking(std::move(remove));
        if (!removed) co_return fail(removed.error());
      }
    }
    auto erase = [] {
      tls::delete_ca_files();
      return true;
    };
    (void)co_await runtime::run_blocking(std::move(erase));
  }
  auto status_job = [] { return trust_ca_status(true); };
  const Result<HttpsStatus> status = co_await runtime::run_blocking(std::move(status_job));
  if (!status) co_return fail(status.error());
  co_return https_status_json(*status);
}

runtime::Task<Result<std::string>> system_https_status() {
  auto status_job = [] { return trust_ca_status(false); };
  const Result<HttpsStatus> status = co_await runtime::run_blocking(std::move(status_job));
  if (!status) co_return fail(status.error());
  co_return https_status_json(*status);
}

}  // namespace quarvo::proxy
