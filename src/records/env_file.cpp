#include "records/env_file.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"

namespace quarvo::records {

std::mutex ENV_STORE_LOCK;

namespace {

std::atomic<EnvsSavedHook> ENVS_SAVED_HOOK{nullptr};

Result<std::vector<Environment>> read_envs_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  return read_environment_list(*doc, Secrets::Protected);
}

Result<std::vector<Environment>> read_envs_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return fail(text.error());
  return read_envs_text(*text);
}

}  // namespace

std::filesystem::path envs_path() { return core::data_root() / "environments.json"; }

std::filesystem::path service_data_dir(const std::string& env_id, const std::string& service_id) {
  return core::data_root() / "data" / env_id / service_id;
}

std::filesystem::path service_temp_dir(const std::string& env_id, const std::string& service_id) {
  return core::data_root() / "data" / env_id / (service_id + ".tmp");
}

std::filesystem::path service_files_dir(const std::string& env_id, const std::string& service_id) {
  return core::data_root() / "data" / env_id / (service_id + ".files");
}

std::filesystem::path service_init_dir(const std::string& env_id, const std::string& service_id) {
  return core::data_root() / "data" / env_id / (service_id + ".initialising");
}

std::optional<std::vector<Environment>> load_envs(const std::filesystem::path& path) {
  auto envs = read_envs_file(path);
  if (!envs) return std::nullopt;
  return std::move(*envs);
}

std::optional<std::vector<Environment>> parse_envs_text(std::string_view text) {
  auto envs = read_envs_text(text);
  if (!envs) return std::nullopt;
  return std::move(*envs);
}

Result<std::vector<Environment>> load_envs_for_change(const std::filesystem::path& path) {
  if (!platform::path_exists(path)) return std::vector<Environment>{};
  auto envs = read_envs_file(path);
  if (!envs) {
    return fail(fmt::format("Couldn't read environments.json ({}); nothing was changed.",
                            envs.error()));
  }
  return envs;
}

Result<std::vector<Environment>> load_envs_for_new_record(const std::filesystem::path& path) {
  auto envs = load_envs_for_change(path);
  if (!envs) return envs;
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made) return fail(made.error());
  }
  if (auto writable = platform::check_writable(platform::pid_temp_path(path)); !writable) {
    return fail(writable.error());
  }
  return envs;
}

std::optional<Environment> find_env(const std::string& id) {
  auto envs = load_envs(envs_path());
  if (!envs) return std::nullopt;
  for (auto& env : *envs) {
    if (env.id == id) return std::move(env);
  }
  return std::nullopt;
}

std::string env_record_serialize(const Environment& env) {
  // The plain form can't fail: only protecting a password can.
  return json::compact(*environment_json(env, Secrets::Plain));
}

Environment clone_env(const Environment& env) { return env; }

Status write_envs_json(const std::filesystem::path& path, const std::vector<Environment>& envs) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made) return made;
  }
  json::Ordered list = json::Ordered::array();
  for (const auto& env : envs) {
    auto doc = environment_json(env, Secrets::Protected);
    if (!doc) return fail(doc.error());
    list.push_back(std::move(*doc));
  }
  // The environments' variables hold what users put there (API keys, passwords): the file is for
  // the user alone, and an older wider one becomes so at this save.
  return platform::replace_file(path, platform::pid_temp_path(path), json::pretty(list),
                                platform::FileAccess::OwnerOnly);
}

void set_envs_saved_hook(EnvsSavedHook hook) { ENVS_SAVED_HOOK.store(hook); }

Status save_envs(const std::vector<Environment>& envs) {
  if (auto written = write_envs_json(envs_path(), envs); !written) return written;
  core::emit("ev:envsChanged", "null");
  if (EnvsSavedHook hook = ENVS_SAVED_HOOK.load()) hook(envs);
  return {};
}

std::string envs_list() {
  std::string out = "[";
  if (auto envs = load_envs(envs_path())) {
    for (size_t i = 0; i < envs->size(); ++i) {
      if (i > 0) out += ',';
      out += env_record_serialize((*envs)[i]);
    }
  }
  out += ']';
  return out;
}

std::string envs_get(const std::string& env_id) {
  auto env = find_env(env_id);
  return env ? env_record_serialize(*env) : "null";
}

}  // namespace quarvo::records
