// Whole environments: every service started in rank order, stopped in reverse rank order.
#include <algorithm>
#include <atomic>
#include <map>

#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "process/runtime_record.hpp"
#include "records/env_file.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {
namespace {

using records::ServiceKind;

// Databases and caches first, web servers last.
int start_rank(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Mysql:
    case ServiceKind::Postgres:
    case ServiceKind::Redis:
    case ServiceKind::Mongodb:
      return 0;
    case ServiceKind::Nginx:
    case ServiceKind::Apache:
      return 2;
    default:
      return 1;
  }
}

struct Join {
  std::atomic<size_t> left;
  std::shared_ptr<ExitNotice> done = std::make_shared<ExitNotice>();
  explicit Join(size_t n) : left(n) {}
};

runtime::Task<void> stop_one(std::string env_id, std::string service_id, std::shared_ptr<Join> join) {
  (void)co_await stop_service(std::move(env_id), std::move(service_id));
  if (join->left.fetch_sub(1) == 1) join->done->set();
}

}  // namespace

void sort_by_start_rank(std::vector<records::ServiceConfig>& services) {
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
    return start_rank(a.kind) < start_rank(b.kind);
  });
}

runtime::Task<Status> start_all_services(std::string env_id) {
  const auto env = records::require_env(env_id, "Environment not found");
  if (!env) co_return fail(env.error());
  // A copy taken once: a change of the stored list meanwhile changes neither the services nor
  // their order; each start looks its service up again.
  auto services = env->services;
  sort_by_start_rank(services);
  for (const auto& s : services) {
    auto started = co_await start_service(env_id, s.id);
    if (!started) co_return started;
  }
  co_return Status{};
}

runtime::Task<Status> stop_all_services(std::string env_id) {
  std::map<std::string, int> ranks;
  // The stored order when it can be read; without it every service the supervisor knows of the
  // environment is still stopped (in one rank).
  const auto env = records::lookup_env(env_id);
  if (env && *env) {
    for (const auto& s : (*env)->services) ranks.emplace(s.id, start_rank(s.kind));
  }
  {
    // Services that have left the environment while the supervisor still knows them.
    std::lock_guard lock(SUPERVISOR.lock);
    for (const auto& [id, status] : SUPERVISOR.statuses) {
      if (status.env_id == env_id) ranks.emplace(id, 1);
    }
  }
  for (int rank = 2; rank >= 0; --rank) {
    std::vector<std::string> ids;
    for (const auto& [id, r] : ranks) {
      if (r == rank) ids.push_back(id);
    }
    if (ids.empty()) continue;
    auto join = std::make_shared<Join>(ids.size());
    for (const auto& id : ids) runtime::spawn(stop_one(env_id, id, join), "stopping a service");
    (void)co_await wait_exit_until(join->done, std::chrono::steady_clock::time_point::max());
  }
  co_return Status{};
}

runtime::Task<Status> restart_service(std::string env_id, std::string service_id) {
  // The stop ends by taking the runtime out, so the start finds none and launches afresh.
  (void)co_await stop_service(env_id, service_id);
  co_return co_await start_service(std::move(env_id), std::move(service_id));
}

}  // namespace quarvo::process
