#include "config/config_editor.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "config/config_check.hpp"
#include "config/files.hpp"
#include "config/project_files.hpp"
#include "config/web_plan.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "records/env_file.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::config {

namespace fs = std::filesystem;
using records::ServiceKind;

namespace {

std::atomic<ServiceActiveCheck> SERVICE_ACTIVE_CHECK{nullptr};

bool service_active(const std::string& service_id) {
  ServiceActiveCheck check = SERVICE_ACTIVE_CHECK.load();
  return check != nullptr && check(service_id);
}

// The environment and one of its services, for the commands that take any kind.
struct EnvService {
  records::Environment env;
  records::ServiceConfig service;
};

Result<EnvService> env_and_service(const std::string& env_id, const std::string& service_id) {
  auto env = records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
  if (!env) return fail(std::move(env.error()));
  for (const auto& s : env->services) {
    if (s.id == service_id) {
      records::ServiceConfig service = s;
      return EnvService{std::move(*env), std::move(service)};
    }
  }
  return fail(fmt::format("Service not found: {}", service_id));
}

// The file as text; a missing file, a folder or bytes that aren't UTF-8 fail.
Result<std::string> read_config_text(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(fmt::format("Cannot read {}: {}", util::path_text(file), bytes.error()));
  if (!util::is_valid_utf8(*bytes)) {
    return fail(fmt::format("Cannot read {}: the file isn't UTF-8 text", util::path_text(file)));
  }
  return std::move(*bytes);
}

}  // namespace

void set_service_active_check(ServiceActiveCheck check) { SERVICE_ACTIVE_CHECK.store(check); }

Result<bool> save_config_file(const fs::path& file, std::string_view content) {
  if (auto current = platform::read_file(file); current && *current == content) return false;
  const fs::path parent = file.parent_path();
  if (parent.empty()) return fail("Invalid config path");
  if (auto made = create_dir_or_error(parent); !made) return fail(made.error());
  const fs::path temp = parent / fmt::format(".{}.quarvo-{}-{}.tmp", util::path_text(file.filename()),
                                             platform::current_pid(), CONFIG_TEST_COUNTER.fetch_add(1));
  std::error_code ec;
  if (auto written = platform::write_file_synced(temp, content); !written) {
    fs::remove(temp, ec);
    return fail(fmt::format("Cannot write {}: {}", util::path_text(temp), written.error()));
  }
  if (auto renamed = platform::rename_replacing(temp, file); !renamed) {
    fs::remove(temp, ec);
    return fail(fmt::format("Cannot save {}: {}", util::path_text(file), renamed.error()));
  }
  return true;
}

Result<std::string> envs_read_config(const std::string& env_id, const std::string& service_id) {
  auto target = find_env_service(env_id, service_id);
  if (!target) return fail(std::move(target.error()));
  auto file = ensure_project_config_file(target->env, target->service);
  if (!file) return fail(std::move(file.error()));
  auto content = read_config_text(*file);
  if (!content) return fail(std::move(content.error()));
  const auto kind = *project_config_kind(target->service.kind);
  json::Ordered o = json::Ordered::object();
  o["serviceId"] = target->service.id;
  o["kind"] = std::string(records::service_kind_name(target->service.kind));
  o["label"] = std::string(kind.label);
  o["language"] = std::string(kind.language);
  o["relativePath"] = std::string(kind.relative_path);
  o["path"] = util::path_text(*file);
  o["content"] = std::move(*content);
  return json::compact(o);
}

Result<std::string> envs_open_config(shell::Shell& shell, const std::string& env_id, const std::string& service_id) {
  auto found = env_and_service(env_id, service_id);
  if (!found) return fail(std::move(found.error()));
  auto file = ensure_project_config_file(found->env, found->service);
  if (!file) return fail(std::move(file.error()));
  if (auto opened = shell.open_path(*file); !opened) return fail(std::move(opened.error()));
  return std::string("null");
}

Result<std::string> envs_reset_config(const std::string& env_id, const std::string& service_id) {
  auto found = env_and_service(env_id, service_id);
  if (!found) return fail(std::move(found.error()));
  const auto file = project_config_path(found->env.path, found->service.kind);
  if (!file) return fail("This service has no project config file");
  // The same refusal as the first writing of the file: a document root that would break out of
  // Nginx's root line.
  if (found->service.kind == ServiceKind::Nginx) {
    const WebPlan plan = web_plan(found->env.services, found->service);
    if (auto ok = check_doc_root(plan.doc_root); !ok) return fail(ok.error());
  }
  if (auto written = write_file_or_error(*file, default_project_config(found->env, found->service)); !written) {
    return fail(written.error());
  }
  return std::string("null");
}

runtime::Task<Result<std::string>> envs_test_config(std::string env_id, std::string service_id, std::string content) {
  auto target = find_env_service(env_id, service_id);
  if (!target) co_return fail(std::move(target.error()));
  auto result = co_await test_config(std::move(*target), std::move(content));
  if (!result) co_return fail(std::move(result.error()));
  co_return config_check_json(*result);
}

runtime::Task<Result<std::string>> envs_write_config(std::string env_id, std::string service_id, std::string content,
                                                     bool force) {
  auto target = find_env_service(env_id, service_id);
  if (!target) co_return fail(std::move(target.error()));
  const auto file = project_config_path(target->env.path, target->service.kind);
  if (!file) co_return fail("This service has no config file.");
  const std::string id = target->service.id;

  // The test decides, unless the caller insists: then even a test that couldn't run saves.
  ConfigCheckResult result;
  auto tested = co_await test_config(std::move(*target), content);
  if (!tested) {
    if (!force) co_return fail(std::move(tested.error()));
    result.ok = false;
    result.output = std::move(tested.error());
  } else {
    result = std::move(*tested);
    if (!result.ok && !force) co_return config_check_json(result);
  }

  auto saved = save_config_file(*file, content);
  if (!saved) co_return fail(std::move(saved.error()));
  result.saved = true;
  // A file that already held the text changes nothing the running service reads.
  result.restart_needed = *saved && service_active(id);
  co_return config_check_json(result);
}

}  // namespace quarvo::config
