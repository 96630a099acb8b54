#include "store/service_defaults.hpp"

#include <algorithm>
#include <filesystem>

#include "packages/catalog.hpp"
#include "store/ports.hpp"
#include "platform/random.hpp"

namespace quarvo::store {

using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using records::StringMap;
using records::WebSettings;
using records::service_kind_variant;

namespace {

constexpr uint16_t kFastcgiBase = 9000;
constexpr uint16_t kWebServerBase = 8000;

bool is_app_kind(ServiceKind kind) {
  return kind == ServiceKind::Node || kind == ServiceKind::Python || kind == ServiceKind::Custom;
}

bool is_fastcgi_php(const ServiceConfig& s) {
  return s.kind == ServiceKind::Php && s.php && s.php->mode == "fastcgi";
}

std::optional<uint16_t> catalog_default_port(std::string_view catalog_id) {
  if (auto entry = packages::find_catalog_entry(catalog_id)) return entry->default_port;
  return std::nullopt;
}

// `count` ports from `first`, none above 65535.
std::vector<uint16_t> run_of(uint16_t first, uint32_t count) {
  std::vector<uint16_t> out;
  for (uint32_t p = first; p < uint32_t{first} + count && p <= 65535; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

}  // namespace

ServiceKind kind_of_catalog_id(std::string_view catalog_id) {
  if (auto entry = packages::find_catalog_entry(catalog_id)) return entry->kind;
  const std::string_view prefix = catalog_id.substr(0, catalog_id.find('-'));
  if (prefix == "mariadb") return ServiceKind::Mysql;
  if (prefix == "httpd") return ServiceKind::Apache;
  auto kind = service_kind_variant(prefix);
  return kind ? *kind : ServiceKind::Custom;
}

ServiceConfig new_service(std::string env_id, std::string catalog_id, std::string name, bool auto_start,
                          std::optional<std::string> command, std::optional<std::vector<std::string>> args,
                          StringMap env) {
  ServiceConfig s;
  s.kind = kind_of_catalog_id(catalog_id);
  s.id = platform::new_uuid_v4();
  s.env_id = std::move(env_id);
  s.catalog_id = std::move(catalog_id);
  s.name = std::move(name);
  s.auto_start = auto_start;
  s.command = std::move(command);
  s.args = std::move(args);
  s.env = std::move(env);
  if (s.kind == ServiceKind::Php) s.php = default_php_settings();
  return s;
}

PhpSettings default_php_settings() {
  PhpSettings p;
  p.mode = "builtin";
  p.workers = 4;
  p.extensions = {"openssl", "curl",      "mbstring",  "fileinfo",   "intl",   "gd",
                  "zip",     "pdo_mysql", "pdo_pgsql", "pdo_sqlite", "sodium", "opcache"};
  p.ini = default_php_ini();
  return p;
}

StringMap default_php_ini() {
  return {{"memory_limit", "256M"},
          {"upload_max_filesize", "64M"},
          {"post_max_size", "64M"},
          {"max_execution_time", "60"},
          {"display_errors", "On"}};
}

PhpSettings php_settings_or_default(const ServiceConfig& service) {
  return service.php ? *service.php : default_php_settings();
}

WebSettings default_web_settings(const std::vector<ServiceConfig>& services, std::string_view project_dir) {
  const auto has = [&](auto pred) { return std::any_of(services.begin(), services.end(), pred); };
  WebSettings w;
  if (has([](const ServiceConfig& s) { return s.kind == ServiceKind::Php; })) {
    w.upstream = "php";
  } else if (has([](const ServiceConfig& s) { return is_app_kind(s.kind); })) {
    w.upstream = "proxy";
  } else {
    w.upstream = "static";
  }
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::path(project_dir) / "public", ec)) w.doc_root = "public";
  return w;
}

std::optional<std::string> pick_upstream_service(WebSettings& web, const std::vector<ServiceConfig>& services) {
  const auto settle = [&](auto may_serve) {
    const auto names = [&](const ServiceConfig& s) { return s.id == web.upstream_service_id && may_serve(s.kind); };
    if (web.upstream_service_id && std::any_of(services.begin(), services.end(), names)) return;
    const auto first = std::find_if(services.begin(), services.end(),
                                    [&](const ServiceConfig& s) { return may_serve(s.kind); });
    web.upstream_service_id = first == services.end() ? std::nullopt : std::optional<std::string>(first->id);
  };
  if (web.upstream == "proxy") {
    settle(is_app_kind);
    return std::nullopt;
  }
  if (web.upstream == "php") {
    settle([](ServiceKind k) { return k == ServiceKind::Php; });
    return web.upstream_service_id;
  }
  web.upstream_service_id.reset();
  return std::nullopt;
}

bool serves_web_pages(const ServiceConfig& service) {
  switch (service.kind) {
    case ServiceKind::Node:
    case ServiceKind::Python:
    case ServiceKind::Caddy:
    case ServiceKind::Nginx:
    case ServiceKind::Apache:
    case ServiceKind::Custom: return true;
    case ServiceKind::Php: return !is_fastcgi_php(service);
    default: return false;
  }
}

std::optional<std::string> default_proxy_service(const std::vector<ServiceConfig>& services) {
  const auto first = [&](auto pred) -> std::optional<std::string> {
    auto it = std::find_if(services.begin(), services.end(), pred);
    return it == services.end() ? std::nullopt : std::optional<std::string>(it->id);
  };
  if (auto id = first([](const ServiceConfig& s) { return s.kind == ServiceKind::Nginx; })) return id;
  if (auto id = first([](const ServiceConfig& s) { return s.kind == ServiceKind::Apache; })) return id;
  return first(serves_web_pages);
}

void use_fastcgi(ServiceConfig& service) {
  PhpSettings php = php_settings_or_default(service);
  php.mode = "fastcgi";
  service.php = std::move(php);
}

std::vector<uint16_t> assign_service_port(ServiceConfig& service) {
  const auto catalog_default = catalog_default_port(service.catalog_id);
  uint32_t count = 1;
  std::optional<uint16_t> base = catalog_default;
  if (is_fastcgi_php(service)) {
    count = std::max<uint32_t>(service.php->workers, 1);
    base = kFastcgiBase;
  } else if (service.kind == ServiceKind::Nginx || service.kind == ServiceKind::Apache) {
    base = catalog_default.value_or(kWebServerBase);
  }
  const uint16_t port = allocate_ports(std::nullopt, static_cast<uint16_t>(count), base);
  service.port = port;
  return run_of(port, count);
}

std::vector<uint16_t> allocate_fastcgi_ports(const ServiceConfig& service, uint16_t workers) {
  const uint16_t count = std::max<uint16_t>(workers, 1);
  const uint16_t first = allocate_ports(service.id, count, service.port.value_or(kFastcgiBase));
  return run_of(first, count);
}

std::optional<FastcgiPorts> ensure_fastcgi_ports(const std::vector<ServiceConfig>& services,
                                                 std::string_view service_id) {
  const auto it = std::find_if(services.begin(), services.end(),
                               [&](const ServiceConfig& s) { return s.id == service_id; });
  if (it == services.end() || is_fastcgi_php(*it)) return std::nullopt;
  auto ports = allocate_fastcgi_ports(*it, php_settings_or_default(*it).workers);
  const uint16_t first = ports.front();
  return FastcgiPorts{it->id, first, std::move(ports)};
}

}  // namespace quarvo::store
