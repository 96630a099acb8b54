#include "store/create_env.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "store/removal_paths.hpp"
#include "store/scaffold.hpp"
#include "store/service_defaults.hpp"
#include "store/templates.hpp"
#include "store/variable_names.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quarvo::store {

using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;
using records::StringMap;
using records::WebSettings;
using records::ENV_STORE_LOCK;
using records::clone_env;
using records::envs_path;
using records::load_envs_for_change;
using records::save_envs;

namespace {

constexpr uint16_t kMaxWorkers = 16;

Result<std::vector<CreateServiceInput>> read_service_list(const json::Value& v) {
  return json::read_list(v, read_create_service_input);
}

// Where the environment lives: the trimmed `path`, or the projects folder joined with the slug;
// always absolute, so that it doesn't depend on the working folder of whoever reads it later.
struct ProjectFolder {
  bool chosen = false;  // the input named it
  std::filesystem::path dir;
};

Result<ProjectFolder> project_folder(const std::optional<std::string>& path, const std::string& slug) {
  ProjectFolder folder;
  if (path) {
    const std::string_view trimmed = util::trim(*path);
    if (!trimmed.empty()) {
      auto named = platform::path_from_text(trimmed);
      if (!named) return fail(std::move(named.error()));
      folder.chosen = true;
      folder.dir = std::move(*named);
    }
  }
  if (!folder.chosen) folder.dir = projects_dir() / slug;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder.dir, ec);
  if (ec) return fail(util::os_error_text(ec));
  folder.dir = std::move(absolute);
  return folder;
}

bool slug_taken(const std::vector<Environment>& envs, const std::string& slug) {
  return std::any_of(envs.begin(), envs.end(), [&](const Environment& e) { return e.slug == slug; });
}

bool is_web_server(ServiceKind kind) { return kind == ServiceKind::Nginx || kind == ServiceKind::Apache; }

// Each requested service's slot: by name first, then by kind; each slot is taken once.
std::vector<std::optional<size_t>> match_slots(const std::vector<TemplateService>& slots,
                                               const std::vector<ServiceConfig>& services) {
  std::vector<bool> taken(slots.size(), false);
  std::vector<std::optional<size_t>> matched(services.size());
  const auto take = [&](size_t service, auto fits) {
    for (size_t slot = 0; slot < slots.size(); ++slot) {
      if (!taken[slot] && fits(slots[slot])) {
        taken[slot] = true;
        matched[service] = slot;
        return;
      }
    }
  };
  for (size_t i = 0; i < services.size(); ++i) {
    take(i, [&](const TemplateService& slot) { return slot.name == services[i].name; });
  }
  for (size_t i = 0; i < services.size(); ++i) {
    if (!matched[i]) take(i, [&](const TemplateService& slot) { return slot.kind == services[i].kind; });
  }
  return matched;
}

std::vector<ServiceConfig> create_services(const std::string& env_id, const CreateEnvInput& input,
                                           const std::vector<TemplateService>& slots, const std::string& project) {
  std::vector<ServiceConfig> services;
  for (const auto& requested : input.services) {
    services.push_back(new_service(env_id, requested.catalog_id, requested.name, requested.auto_start,
                                   std::nullopt, std::nullopt, {}));
  }
  const auto matched = match_slots(slots, services);
  std::vector<std::optional<TemplateWeb>> slot_web(services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    if (!matched[i]) continue;
    const TemplateService& slot = slots[*matched[i]];
    slot_web[i] = slot.web;
    ServiceConfig& s = services[i];
    if (s.kind != ServiceKind::Php || !slot.php) continue;
    if (slot.php->mode && (*slot.php->mode == "builtin" || *slot.php->mode == "fastcgi")) {
      s.php->mode = *slot.php->mode;
    }
    if (slot.php->workers) s.php->workers = std::clamp<uint16_t>(*slot.php->workers, 1, kMaxWorkers);
  }
  for (size_t i = 0; i < services.size(); ++i) {
    if (!is_web_server(services[i].kind)) continue;
    WebSettings web;
    if (slot_web[i]) {
      web.doc_root = slot_web[i]->doc_root.value_or("");
      web.upstream = slot_web[i]->upstream.value_or("static");
    } else {
      web = default_web_settings(services, project);
    }
    if (auto php_id = pick_upstream_service(web, services)) {
      for (auto& s : services) {
        if (s.id == *php_id) use_fastcgi(s);
      }
    }
    services[i].web = std::move(web);
  }
  return services;
}

// The ports handed out to a new environment's services. They stay reserved until the record
// that holds them is saved, and are released when the owner goes, on every path (a refused
// save, an exception) alike.
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation() { release_ports(ports_); }

  void assign(std::vector<ServiceConfig>& services) {
    for (auto& s : services) {
      const auto ports = assign_service_port(s);
      ports_.insert(ports_.end(), ports.begin(), ports.end());
    }
  }

 private:
  std::vector<uint16_t> ports_;
};

// The sentence that refuses a shared tool among the requested services, or none.
std::optional<std::string_view> shared_tool_refusal(const CreateEnvInput& input) {
  for (const auto& requested : input.services) {
    const ServiceKind kind = kind_of_catalog_id(requested.catalog_id);
    if (kind == ServiceKind::Mailpit) return "Mailpit is a shared tool. Open it from the sidebar.";
    if (kind == ServiceKind::Phpmyadmin) return "phpMyAdmin is a shared tool. Open it from the sidebar.";
  }
  return std::nullopt;
}

// The slug among the environments as they are now, once the file is known to take a change:
// a creation bound to fail is refused before it makes a folder.
Result<std::string> first_slug(const std::string& name) {
  std::lock_guard hold(ENV_STORE_LOCK);
  auto envs = records::load_envs_for_new_record(envs_path());
  if (!envs) return fail(std::move(envs.error()));
  return unique_slug(name, *envs);
}

// The project folder for the slug, made with the template's starter files. One in the projects
// folder is marked as the creation's until it is saved: a run that ends before the save leaves a
// folder the next start removes.
Result<std::pair<ProjectFolder, MadeFolder>> make_folder(const CreateEnvInput& input, const std::string& slug) {
  auto folder = project_folder(input.path, slug);
  if (!folder) return fail(std::move(folder.error()));
  auto files = starter_files(input.template_id, input.name, slug);
  // A removal still deleting this folder where it stands ends first: its files are none of the
  // new environment's.
  wait_for_removals_of(folder->dir);
  auto made = folder->chosen ? make_project_folder(folder->dir, std::move(files))
                             : make_project_folder(folder->dir, std::move(files),
                                                   CreationMark{input.template_id, input.name, slug});
  if (!made) return fail(std::move(made.error()));
  return std::pair{std::move(*folder), std::move(*made)};
}

bool recorded_folder(const std::vector<Environment>& envs, const std::filesystem::path& dir) {
  const std::string text = util::path_text(dir);
  return std::any_of(envs.begin(), envs.end(), [&](const Environment& e) { return e.path == text; });
}

// The environment's services from the template's slots and the input, the service its domain
// points at, and the rest of the record but its slug, domain and path.
Environment draft_env(const CreateEnvInput& input, const std::string& project) {
  Environment env;
  env.id = platform::new_uuid_v4();
  env.name = input.name;
  const auto templates = builtin_templates();
  const auto tpl = std::find_if(templates.begin(), templates.end(),
                                [&](const EnvTemplate& t) { return t.id == input.template_id; });
  const std::vector<TemplateService> no_slots;
  env.services = create_services(env.id, input, tpl == templates.end() ? no_slots : tpl->services, project);
  env.proxy_service_id = default_proxy_service(env.services);
  env.env_vars = input.env_vars.value_or(StringMap{});
  env.created_at = util::now_rfc3339();
  env.template_id = input.template_id;
  return env;
}

void place(Environment& env, const std::string& slug, const ProjectFolder& folder) {
  env.slug = slug;
  env.domain = slug + ".localhost";
  env.path = util::path_text(folder.dir);
}

// Appends the environment to the file with a slug no other environment has. Another creation may
// have recorded the slug since it was chosen: then the next free one, with a folder of its own
// when the folder follows the slug (the one made for the old slug is taken back). A refused save
// takes back the folder this creation made.
Status record_with_free_slug(Environment& env, const CreateEnvInput& input, ProjectFolder& folder, MadeFolder& made) {
  for (;;) {
    std::string next_slug;
    {
      std::lock_guard hold(ENV_STORE_LOCK);
      auto envs = load_envs_for_change(envs_path());
      if (!envs) return fail(std::move(envs.error()));
      if (!slug_taken(*envs, env.slug)) {
        envs->push_back(clone_env(env));
        auto saved = save_envs(*envs);
        envs->pop_back();
        if (saved) finish_creation(made);
        if (!saved && !recorded_folder(*envs, made.dir)) take_back(made);
        return saved;
      }
      next_slug = unique_slug(input.name, *envs);
      if (!folder.chosen && !recorded_folder(*envs, made.dir)) take_back(made);
    }
    if (!folder.chosen) {
      auto moved = make_folder(input, next_slug);
      if (!moved) return fail(std::move(moved.error()));
      folder = std::move(moved->first);
      made = std::move(moved->second);
    }
    place(env, next_slug, folder);
  }
}

Result<Environment> create_env(const CreateEnvInput& input) {
  if (auto refused = shared_tool_refusal(input)) return fail(std::string(*refused));
  if (input.env_vars) {
    if (auto named = check_variable_names(*input.env_vars); !named) return fail(named.error());
  }
  auto slug = first_slug(input.name);
  if (!slug) return fail(std::move(slug.error()));
  auto made = make_folder(input, *slug);
  if (!made) return fail(std::move(made.error()));
  auto& [folder, made_folder] = *made;

  Environment env = draft_env(input, util::path_text(folder.dir));
  place(env, *slug, folder);
  {
    PortReservation ports;
    ports.assign(env.services);
    if (auto saved = record_with_free_slug(env, input, folder, made_folder); !saved) {
      return fail(std::move(saved.error()));
    }
  }
  ensure_env_project_configs(env, std::nullopt);
  return env;
}

}  // namespace

Result<CreateServiceInput> read_create_service_input(const json::Value& v) {
  CreateServiceInput s;
  std::optional<bool> auto_start;
  auto r = json::read_struct(v, "CreateServiceInput",
                             {
                                 json::required("catalogId", s.catalog_id, json::read_string),
                                 json::required("name", s.name, json::read_string),
                                 json::optional("autoStart", auto_start, json::read_bool),
                             });
  if (!r) return fail(r.error());
  s.auto_start = auto_start.value_or(false);
  return s;
}

Result<CreateEnvInput> read_create_env_input(const json::Value& v) {
  CreateEnvInput in;
  auto r = json::read_struct(v, "CreateEnvInput",
                             {
                                 json::required("name", in.name, json::read_string),
                                 json::optional("path", in.path, json::read_string),
                                 json::required("template", in.template_id, json::read_string),
                                 json::required("services", in.services, read_service_list),
                                 json::optional("envVars", in.env_vars, json::read_string_map),
                             });
  if (!r) return fail(r.error());
  return in;
}

runtime::Task<Result<Environment>> create_env_from_template(CreateEnvInput input) {
  // The folder, the port probes and the save are blocking work, done in one job on the pool: a
  // stop that comes meanwhile takes effect after it, so that no creation is left half made.
  auto create = [input = std::move(input)](std::stop_token stop) {
    // Stopped while it waited for a pool thread: nothing is made, and the task ends stopped.
    runtime::throw_if_stopped(stop);
    return create_env(input);
  };
  co_return co_await runtime::run_blocking(std::move(create));
}

}  // namespace quarvo::store
