#include "store/remove_env.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "records/env_file.hpp"
#include "store/removal_paths.hpp"
#include "store/service_control.hpp"
#include "store/service_defaults.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::store {

using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;

namespace fs = std::filesystem;

namespace {

std::atomic<StopEnvironmentRuns> RUNS_STOPPER{nullptr};

runtime::Task<void> stop_environment_runs(std::string env_id, std::string project_path) {
  const StopEnvironmentRuns stop = RUNS_STOPPER.load();
  if (stop != nullptr) co_await stop(std::move(env_id), std::move(project_path));
}

// Takes the environment out of the list and saves it. False when it was no longer there (another
// removal got there first, and deletes the folders itself).
Result<bool> drop_env(const std::string& env_id) {
  std::lock_guard hold(records::ENV_STORE_LOCK);
  auto envs = records::load_envs_for_change(records::envs_path());
  if (!envs) return fail(envs.error());
  const auto size = envs->size();
  std::erase_if(*envs, [&](const Environment& e) { return e.id == env_id; });
  if (envs->size() == size) return false;
  if (auto saved = records::save_envs(*envs); !saved) return fail(saved.error());
  return true;
}

struct DroppedService {
  Environment answer;
  bool removed = false;  // a service had the id
};

Result<DroppedService> drop_service(const std::string& env_id, const std::string& service_id) {
  std::lock_guard hold(records::ENV_STORE_LOCK);
  auto envs = records::load_envs_for_change(records::envs_path());
  if (!envs) return fail(envs.error());
  const auto env = std::find_if(envs->begin(), envs->end(), [&](const Environment& e) { return e.id == env_id; });
  if (env == envs->end()) return fail(fmt::format("Environment not found: {}", env_id));

  DroppedService out;
  out.removed = std::erase_if(env->services, [&](const ServiceConfig& s) { return s.id == service_id; }) > 0;
  for (auto& s : env->services) {
    if ((s.kind == ServiceKind::Nginx || s.kind == ServiceKind::Apache) && s.web &&
        s.web->upstream_service_id == service_id) {
      s.web->upstream_service_id.reset();
    }
  }
  if (env->proxy_service_id == service_id) env->proxy_service_id = default_proxy_service(env->services);
  out.answer = records::clone_env(*env);
  if (auto saved = records::save_envs(*envs); !saved) return fail(saved.error());
  return out;
}

// No start can find the service once the save is done; one that slipped in between the stop and
// the save is stopped again before its folder goes.
runtime::Task<void> delete_service_data(std::string env_id, std::string service_id) {
  if (supervisor_service_running(service_id)) co_await supervisor_stop_service(env_id, service_id);
  const auto dir = service_data_folder(env_id, service_id);
  if (dir) {
    remove_folder(*dir);
    remove_folder(records::service_temp_dir(env_id, service_id));
    remove_folder(records::service_init_dir(env_id, service_id));
    remove_folder(records::service_files_dir(env_id, service_id));
    delete_tree(records::service_password_file(env_id, service_id));
  }
}

bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

void set_environment_runs_stopper(StopEnvironmentRuns stop) { RUNS_STOPPER.store(stop); }

runtime::Task<Status> remove_env(std::string env_id, bool delete_files) {
  auto ok = check_plain_id(env_id, "environment");
  if (!ok) co_return ok;
  co_await supervisor_stop_all_services(env_id);
  const auto looked_up = records::lookup_env(env_id);
  if (!looked_up) co_return fail(looked_up.error());
  const std::optional<records::Environment>& env = *looked_up;
  if (!env) co_return Status{};
  // A run setting the environment up would start its services again or write into its folder.
  co_await stop_environment_runs(env_id, env->path);
  co_await supervisor_stop_all_services(env_id);

  auto dropped = drop_env(env_id);
  if (!dropped) co_return fail(dropped.error());
  if (!*dropped) co_return Status{};
  // One retried in between finds the environment gone from here on; it is stopped again.
  co_await stop_environment_runs(env_id, env->path);

  for (const auto& s : env->services) co_await delete_service_data(env_id, s.id);

  if (!delete_files || env->path.empty()) co_return Status{};
  const fs::path project(env->path);
  if (!something_at(project)) co_return Status{};
  const auto reason = protected_folder_reason(project);
  if (reason) {
    co_return fail(fmt::format("The environment was removed, but its project folder {} was kept because {}.",
                               env->path, *reason));
  }
  // Moved out of the way first: a kill in the middle leaves no half-deleted folder at its path,
  // and the next start finishes the deletion.
  remove_folder(project);
  co_return Status{};
}

runtime::Task<Result<Environment>> remove_service(std::string env_id, std::string service_id) {
  const auto env_id_ok = check_plain_id(env_id, "environment");
  if (!env_id_ok) co_return fail(env_id_ok.error());
  const auto service_id_ok = check_plain_id(service_id, "service");
  if (!service_id_ok) co_return fail(service_id_ok.error());
  co_await supervisor_stop_service(env_id, service_id);

  auto dropped = drop_service(env_id, service_id);
  if (!dropped) co_return fail(dropped.error());
  if (dropped->removed) co_await delete_service_data(env_id, service_id);
  co_return std::move(dropped->answer);
}

}  // namespace quarvo::store
