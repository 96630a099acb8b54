#include "proxy/routing.hpp"

#include <algorithm>
#include <chrono>

#include "process/state.hpp"
#include "records/env_file.hpp"

namespace quarvo::proxy {

std::string_view tool_name(SharedTool tool) {
  return tool == SharedTool::Mailpit ? "Mailpit" : "phpMyAdmin";
}

std::optional<SharedTool> tool_for_host(std::string_view routing_host) {
  if (routing_host == "mail.localhost") return SharedTool::Mailpit;
  if (routing_host == "phpmyadmin.localhost") return SharedTool::PhpMyAdmin;
  return std::nullopt;
}

EnvsSnapshot make_snapshot(std::vector<records::Environment> envs) {
  EnvsSnapshot s;
  s.lowered_domains.reserve(envs.size());
  for (const auto& env : envs) s.lowered_domains.push_back(unicode_lower(env.domain));
  s.envs = std::move(envs);
  return s;
}

const records::Environment* env_for_host(std::string_view routing_host, const EnvsSnapshot& snapshot) {
  if (routing_host.empty()) return nullptr;
  for (size_t i = 0; i < snapshot.envs.size(); ++i) {
    if (snapshot.lowered_domains[i] == routing_host) return &snapshot.envs[i];
  }
  return nullptr;
}

bool supervisor_has_running(const std::string& service_id) {
  const auto status = process::service_status(service_id);
  return status && status->status == process::ServiceState::Running;
}

Route route_request(const std::optional<RequestHost>& host, const EnvsSnapshot& snapshot,
                    const ServiceRunning& running) {
  const std::string_view routing_host = host ? std::string_view(host->routing_host) : std::string_view();
  if (auto tool = tool_for_host(routing_host)) return ToolRoute{*tool};
  const records::Environment* env = env_for_host(routing_host, snapshot);
  if (env == nullptr) {
    return NotFoundRoute{(host && !host->host_value.empty()) ? host->host_value : "unknown"};
  }
  if (!env->proxy_service_id) return NoWebServiceRoute{env};
  const auto service = std::find_if(env->services.begin(), env->services.end(),
                                    [&](const records::ServiceConfig& s) { return s.id == *env->proxy_service_id; });
  if (service == env->services.end() || !service->port) return NoWebServiceRoute{env};
  if (!running(service->id)) return NotRunningRoute{env};
  return ServiceRoute{env, *service->port};
}

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const EnvsSnapshot> empty_snapshot() {
  static const auto empty = std::make_shared<const EnvsSnapshot>();
  return empty;
}

std::shared_ptr<const EnvsSnapshot> unreadable_snapshot(const std::string& reason) {
  auto snapshot = std::make_shared<EnvsSnapshot>();
  snapshot->unreadable = records::envs_unreadable_text(reason);
  return snapshot;
}

}  // namespace

std::shared_ptr<const EnvsSnapshot> EnvsCache::load(const std::filesystem::path& path) {
  const auto identity = platform::file_identity(path);
  if (!identity) {
    if (platform::path_exists(path)) return unreadable_snapshot(identity.error());
    return empty_snapshot();
  }
  {
    std::lock_guard guard(lock_);
    if (snapshot_ && settled_ && path_ == path && identity_ == *identity) return snapshot_;
  }
  // Read and parse outside the lock: a slow read must not hold up other connections.
  const int64_t read_at = now_ns();
  auto file = platform::read_identified_file(path);
  if (!file) {
    if (platform::path_exists(path)) return unreadable_snapshot(file.error());
    return empty_snapshot();
  }
  auto envs = records::parse_envs_text(file->bytes);
  auto snapshot = std::make_shared<const EnvsSnapshot>(
      make_snapshot(envs ? std::move(*envs) : std::vector<records::Environment>{}));
  std::lock_guard guard(lock_);
  ++reads_;
  path_ = path;
  identity_ = file->identity;
  settled_ = read_at - file->identity.modified_ns >= kSettleTimeNs;
  snapshot_ = snapshot;
  return snapshot;
}

uint64_t EnvsCache::reads() const {
  std::lock_guard guard(lock_);
  return reads_;
}

EnvsCache& envs_cache() {
  static EnvsCache* cache = new EnvsCache();  // never destroyed: connections may outlive main
  return *cache;
}

}  // namespace quarvo::proxy
