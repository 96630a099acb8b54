#include "config/web_plan.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/php_ini.hpp"
#include "records/env_file.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

using records::ServiceConfig;
using records::ServiceKind;

namespace {

constexpr std::string_view kW1 =
    "Nginx forwards PHP requests, but no PHP service is linked. Add a PHP service to this environment (it "
    "links automatically) or pick one in Edit service. Until then .php requests return 502.";
constexpr std::string_view kW4 =
    "Nginx forwards requests to an app, but no app service is linked. Add a Node, Python or custom service "
    "(it links automatically) or pick one in Edit service. Until then requests return 502.";

std::string w2(std::string_view name) {
  return fmt::format("Upstream service \"{}\" is not a PHP service with a port — serving static files only", name);
}
std::string w3(std::string_view name) {
  return fmt::format(
      "PHP service \"{}\" runs the builtin dev server; switch it to FastCGI mode so Nginx can talk to it", name);
}
std::string w5(std::string_view name) {
  return fmt::format("Upstream service \"{}\" has no port — serving static files only", name);
}

bool is_app_kind(ServiceKind kind) {
  return kind == ServiceKind::Node || kind == ServiceKind::Python || kind == ServiceKind::Custom;
}

const ServiceConfig* first_php(const std::vector<ServiceConfig>& services) {
  for (const auto& s : services) {
    if (s.kind == ServiceKind::Php) return &s;
  }
  return nullptr;
}

const ServiceConfig* first_app_with_port(const std::vector<ServiceConfig>& services) {
  for (const auto& s : services) {
    if (is_app_kind(s.kind) && s.port) return &s;
  }
  return nullptr;
}

const ServiceConfig* by_id(const std::vector<ServiceConfig>& services, const std::string& id) {
  for (const auto& s : services) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// post_max_size as Nginx's client_max_body_size: digits with at most one k, m or g, lower-cased;
// anything else is the default.
std::string body_limit(const ServiceConfig& php) {
  const auto settings = php_ini_settings(php);
  const auto it = settings.settings.find("post_max_size");
  const std::string v = it == settings.settings.end() ? "" : std::string(util::trim(it->second));
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  const bool ok = digits > 0 && (digits == v.size() ||
                                 (digits + 1 == v.size() && std::string_view("kKmMgG").find(v.back()) !=
                                                                std::string_view::npos));
  return ok ? util::ascii_lower(v) : "64m";
}

void php_form(WebPlan& plan, const std::vector<ServiceConfig>& services, const std::optional<std::string>& link) {
  const ServiceConfig* target = link ? by_id(services, *link) : first_php(services);
  if (target == nullptr) {
    plan.warnings.emplace_back(kW1);
    return;
  }
  if (target->kind != ServiceKind::Php || !target->port) {
    plan.warnings.push_back(w2(target->name));
    return;
  }
  uint32_t workers = 1;
  PhpUpstream php;
  if (target->php && target->php->mode == "fastcgi") {
    workers = std::clamp<uint32_t>(target->php->workers, 1, 64);
    // Where the platform has them, the workers listen on sockets only the user reaches.
    const auto sockets = records::service_socket_dir(target->env_id, target->id);
    if (!sockets) {
      plan.warnings.push_back(fmt::format("{} Until then .php requests return 502.", sockets.error()));
      return;
    }
    if (*sockets) {
      for (uint32_t i = 0; i < workers; ++i) php.sockets.push_back(php_worker_socket(**sockets, i).string());
    }
  } else {
    plan.warnings.push_back(w3(target->name));
  }
  for (uint32_t i = 0; i < workers; ++i) {
    php.ports.push_back(static_cast<uint16_t>(std::min<uint32_t>(uint32_t{*target->port} + i, 65535)));
  }
  php.client_max_body_size = body_limit(*target);
  plan.upstream = std::move(php);
}

void proxy_form(WebPlan& plan, const std::vector<ServiceConfig>& services, const std::optional<std::string>& link) {
  const ServiceConfig* target = link ? by_id(services, *link) : first_app_with_port(services);
  if (target == nullptr) {
    plan.warnings.emplace_back(kW4);
    return;
  }
  if (!target->port) {
    plan.warnings.push_back(w5(target->name));
    return;
  }
  plan.upstream = ProxyUpstream{*target->port};
}

}  // namespace

std::filesystem::path php_worker_socket(const std::filesystem::path& socket_dir, size_t worker) {
  return socket_dir / fmt::format("php-{}.sock", worker);
}

std::string_view upstream_form_name(const Upstream& upstream) {
  if (std::holds_alternative<PhpUpstream>(upstream)) return "php";
  if (std::holds_alternative<ProxyUpstream>(upstream)) return "proxy";
  return "static";
}

WebPlan web_plan(const std::vector<ServiceConfig>& services, const ServiceConfig& server) {
  WebPlan plan;
  std::string mode;
  std::optional<std::string> link;
  if (server.web) {
    plan.doc_root = server.web->doc_root;
    mode = server.web->upstream;
    link = server.web->upstream_service_id;
  } else if (first_php(services) != nullptr) {
    plan.doc_root = "public";
    mode = "php";
    link = first_php(services)->id;
  } else if (const ServiceConfig* app = first_app_with_port(services)) {
    mode = "proxy";
    link = app->id;
  } else {
    return plan;
  }
  if (mode == "php") {
    php_form(plan, services, link);
  } else if (mode == "proxy") {
    proxy_form(plan, services, link);
  }
  return plan;
}

WebPlan web_plan_for_server(const std::vector<ServiceConfig>& services, const ServiceConfig& server) {
  WebPlan plan = web_plan(services, server);
  if (server.kind == ServiceKind::Apache) {
    for (auto& w : plan.warnings) w = replace_all(replace_all(w, "Nginx", "Apache"), "return 502", "return 503");
  }
  return plan;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t found = text.find(pattern, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(replacement);
    at = found + pattern.size();
  }
  out.append(text.substr(at));
  return out;
}

std::filesystem::path resolve_doc_root(const std::filesystem::path& project_dir, std::string_view doc_root) {
  std::string_view v = util::trim(doc_root);
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
  if (v.empty()) return project_dir;
  std::string rel(v);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel == ".") return project_dir;
  return project_dir / rel;
}

}  // namespace quarvo::config
