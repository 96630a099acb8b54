#include "records/env_file.hpp"

#include <atomic>
#include <functional>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "platform/local_sockets.hpp"

namespace quarvo::records {

std::mutex ENV_STORE_LOCK;

namespace {

std::atomic<EnvsSavedHook> ENVS_SAVED_HOOK{nullptr};

Result<std::vector<Environment>> read_envs_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  return read_environment_list(*doc, Secrets::Protected);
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

std::filesystem::path service_password_file(const std::string& env_id, const std::string& service_id) {
  return core::data_root() / "data" / env_id / (service_id + ".password");
}

std::filesystem::path service_init_dir(const std::string& env_id, const std::string& service_id) {
  return core::data_root() / "data" / env_id / (service_id + ".initialising");
}

namespace {

// FNV-1a over the environment id, a NUL and the service id, in hexadecimal.
std::string socket_dir_name(const std::string& env_id, const std::string& service_id) {
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  mix(env_id);
  mix(std::string_view("\0", 1));
  mix(service_id);
  return fmt::format("{:016x}", hash);
}

// The data root's socket folder: where it's recorded is the data root's business, so none is
// chosen while the data root is unset.
Result<std::optional<std::filesystem::path>> socket_folder(const std::filesystem::path& root) {
  if (!platform::servers_use_local_sockets()) return std::optional<std::filesystem::path>();
  if (root.empty()) return fail("No data folder is set, so the servers have no folder for their sockets.");
  return platform::local_socket_folder(root);
}

}  // namespace

Result<std::optional<std::filesystem::path>> service_socket_dir(const std::string& env_id,
                                                                const std::string& service_id) {
  auto folder = socket_folder(core::data_root());
  if (!folder) return fail(std::move(folder.error()));
  if (!*folder) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(**folder / socket_dir_name(env_id, service_id));
}

Result<std::optional<std::filesystem::path>> make_service_socket_dir(const std::string& env_id,
                                                                     const std::string& service_id) {
  const auto root = core::data_root();
  auto folder = socket_folder(root);
  if (!folder) return fail(std::move(folder.error()));
  if (!*folder) return std::optional<std::filesystem::path>();
  auto made = platform::make_local_socket_dir(root, **folder, socket_dir_name(env_id, service_id));
  if (!made) return fail(std::move(made.error()));
  return std::optional<std::filesystem::path>(std::move(*made));
}

void remove_socket_folder() {
  const auto root = core::data_root();
  if (!root.empty()) platform::remove_local_socket_folder(root);
}

std::string envs_unreadable_text(std::string_view reason) {
  return fmt::format("Couldn't read environments.json: {}", reason);
}

namespace {

// A data root moved away while the program runs is said as it is, not as a file that can't be read.
std::string unreadable_reason(const std::filesystem::path& path, std::string reason,
                              const std::function<std::string(std::string_view)>& sentence) {
  if (auto in_place = platform::check_locked_data_root(path); !in_place) return in_place.error();
  return sentence(reason);
}

}  // namespace

Result<std::vector<Environment>> read_envs(const std::filesystem::path& path) {
  auto text = platform::read_file_if_present(path);
  if (!text) return fail(unreadable_reason(path, text.error(), envs_unreadable_text));
  if (!*text) return std::vector<Environment>{};
  auto envs = read_envs_text(**text);
  if (!envs) return std::vector<Environment>{};
  return envs;
}

std::optional<std::vector<Environment>> parse_envs_text(std::string_view text) {
  auto envs = read_envs_text(text);
  if (!envs) return std::nullopt;
  return std::move(*envs);
}

Result<std::vector<Environment>> load_envs_for_change(const std::filesystem::path& path) {
  auto text = platform::read_file_if_present(path);
  if (!text) {
    return fail(unreadable_reason(path, text.error(), [](std::string_view reason) {
      return fmt::format("Couldn't read environments.json ({}); nothing was changed.", reason);
    }));
  }
  if (!*text) return std::vector<Environment>{};
  auto envs = read_envs_text(**text);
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

Result<std::optional<Environment>> lookup_env(const std::string& id) {
  auto envs = read_envs(envs_path());
  if (!envs) return fail(std::move(envs.error()));
  for (auto& env : *envs) {
    if (env.id == id) return std::optional<Environment>(std::move(env));
  }
  return std::optional<Environment>();
}

Result<Environment> require_env(const std::string& id, std::string_view not_found) {
  auto env = lookup_env(id);
  if (!env) return fail(std::move(env.error()));
  if (!*env) return fail(std::string(not_found));
  return std::move(**env);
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

Result<std::string> envs_list() {
  auto envs = read_envs(envs_path());
  if (!envs) return fail(std::move(envs.error()));
  std::string out = "[";
  for (size_t i = 0; i < envs->size(); ++i) {
    if (i > 0) out += ',';
    out += env_record_serialize((*envs)[i]);
  }
  out += ']';
  return out;
}

Result<std::string> envs_get(const std::string& env_id) {
  auto env = lookup_env(env_id);
  if (!env) return fail(std::move(env.error()));
  return *env ? env_record_serialize(**env) : std::string("null");
}

}  // namespace quarvo::records
