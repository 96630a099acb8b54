#include "config/project_files.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "config/files.hpp"
#include "config/web_plan.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;
using records::ServiceKind;

const std::string_view kPhpOverridesText =
    "; PHP overrides for this project — commit this file.\n"
    "; Quarvo loads it after its generated php.ini (via PHP_INI_SCAN_DIR), so settings here win.\n"
    "; Extensions and base limits are managed in Quarvo's PHP service settings.\n"
    "; Note: Nginx's client_max_body_size follows post_max_size from the Quarvo settings, not this file.\n"
    ";\n"
    "; Examples:\n"
    "; memory_limit = 512M\n"
    "; upload_max_filesize = 128M\n"
    "; post_max_size = 128M\n"
    "; max_execution_time = 120\n"
    "; display_errors = Off\n"
    "; error_reporting = E_ALL & ~E_DEPRECATED\n"
    "; opcache.enable = 0\n"
    "; xdebug.mode = debug\n";

namespace {

constexpr std::string_view kNginxHeader =
    "# Nginx site config for \"{name}\" — the body of a `server {{ }}` block.\n"
    "#\n"
    "# This file belongs to the project: commit it. Quarvo wraps it in its own generated nginx.conf\n"
    "# (listen port, server_name, upstream addresses, logs, temp paths) and never overwrites it\n"
    "# (except \"Reset to default\"). Nginx runs with the project folder as its prefix, so relative\n"
    "# paths such as `root public;` resolve inside the project, like a path relative to a deploy dir.\n"
    "#\n"
    "# `php` and `app` are named upstreams. Locally Quarvo points `php` at this environment's php-cgi\n"
    "# FastCGI workers and `app` at its app server. In production define the same names, e.g.\n"
    "#   upstream php {{ server unix:/run/php/php8.3-fpm.sock; }}   # PHP-FPM\n"
    "#   upstream app {{ server 127.0.0.1:3000; }}                  # Node / Python / ...\n"
    "# and include this file from your real server block.\n"
    "\n";

constexpr std::string_view kNginxDotfiles =
    "# Hide dotfiles (.env, .git, ...) but allow ACME / .well-known.\n"
    "location ~ /\\.(?!well-known).* {\n"
    "    deny all;\n"
    "}\n";

constexpr std::string_view kApacheHeader =
    "# Apache site config for \"{name}\" — the body of a `<VirtualHost>`.\n"
    "#\n"
    "# This file belongs to the project: commit it. Quarvo wraps it in its own generated httpd.conf (listen\n"
    "# port, ServerName, modules, balancers, logs) and never overwrites it (except \"Reset to default\").\n"
    "# .htaccess files inside the document root work as on shared hosting (AllowOverride All).\n"
    "#\n"
    "# `${{QUARVO_DOCROOT}}` is the absolute document root; Quarvo defines it locally. In production use\n"
    "# `Define QUARVO_DOCROOT /var/www/site/public` (or write the path in). `balancer://php/` and\n"
    "# `balancer://app/` are named proxy balancers. Locally they point at this environment's php-cgi FastCGI\n"
    "# workers and app server. In production define the same names, e.g.\n"
    "#   <Proxy \"balancer://php/\"> BalancerMember \"unix:/run/php/php8.3-fpm.sock|fcgi://localhost\" </Proxy>\n"
    "#   <Proxy \"balancer://app/\"> BalancerMember \"http://127.0.0.1:3000\" </Proxy>\n"
    "# (needs mod_proxy, mod_proxy_fcgi, mod_proxy_http, mod_proxy_balancer, mod_rewrite, mod_headers).\n"
    "\n";

constexpr std::string_view kApacheDocrootBlock =
    "DocumentRoot \"${QUARVO_DOCROOT}\"\n"
    "\n"
    "<Directory \"${QUARVO_DOCROOT}\">\n"
    "    Options -Indexes +FollowSymLinks\n"
    "    AllowOverride All\n"
    "    Require all granted\n";

constexpr std::string_view kApacheDotfiles =
    "# Hide dotfiles and dot-folders (.env, .git, .quarvo, ...) but allow ACME / .well-known.\n"
    "<LocationMatch \"/\\.(?!well-known)\">\n"
    "    Require all denied\n"
    "</LocationMatch>\n";

bool is_unicode_space_at(std::string_view s, size_t i, size_t& len) {
  // Any character trim() would remove counts as white space.
  for (size_t n = 1; n <= 3 && i + n <= s.size(); ++n) {
    const std::string_view ch = s.substr(i, n);
    if (util::trim(ch).empty()) {
      len = n;
      return true;
    }
  }
  len = 1;
  return false;
}

bool needs_quoting(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    size_t len = 1;
    if (is_unicode_space_at(v, i, len)) return true;
    if (std::string_view("\"';{}").find(v[i]) != std::string_view::npos) return true;
    i += len;
  }
  return false;
}

std::string nginx_root_line(std::string_view doc_root) {
  std::string_view v = util::trim(doc_root);
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
  std::string rel(v);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.empty() || rel == ".") return "root ./;";
  if (!needs_quoting(rel)) return "root " + rel + ";";
  std::string quoted = "\"";
  for (char c : rel) {
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "root " + quoted + "\";";
}

std::string header(std::string_view tmpl, std::string_view env_name) {
  // The name sits in a comment line: a line break in it would start a directive.
  return fmt::format(fmt::runtime(tmpl), fmt::arg("name", comment_safe(env_name)));
}

}  // namespace

std::optional<ProjectConfigKind> project_config_kind(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Php:
      return ProjectConfigKind{".quarvo/php/overrides.ini", "PHP settings", "ini"};
    case ServiceKind::Nginx:
      return ProjectConfigKind{".quarvo/nginx/site.conf", "Nginx site config", "nginx"};
    case ServiceKind::Apache:
      return ProjectConfigKind{".quarvo/apache/site.conf", "Apache site config", "apache"};
    default:
      return std::nullopt;
  }
}

std::optional<fs::path> project_config_path(const fs::path& project_dir, ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Php:
      return project_dir / ".quarvo" / "php" / "overrides.ini";
    case ServiceKind::Nginx:
      return project_dir / ".quarvo" / "nginx" / "site.conf";
    case ServiceKind::Apache:
      return project_dir / ".quarvo" / "apache" / "site.conf";
    default:
      return std::nullopt;
  }
}

std::string nginx_default_site(std::string_view env_name, std::string_view doc_root, std::string_view form) {
  const std::string root = nginx_root_line(doc_root);
  std::string body;
  if (form == "php") {
    body = root +
           "\n"
           "index index.php index.html;\n"
           "charset utf-8;\n"
           "\n"
           "# Front controller (Laravel, Symfony, ...): unknown paths go to index.php.\n"
           "location / {\n"
           "    try_files $uri $uri/ /index.php?$query_string;\n"
           "}\n"
           "\n"
           "location = /favicon.ico { access_log off; log_not_found off; }\n"
           "location = /robots.txt  { access_log off; log_not_found off; }\n"
           "\n"
           "location ~ \\.php$ {\n"
           "    try_files $uri =404;\n"
           "    fastcgi_pass php;\n"
           "    fastcgi_param SCRIPT_FILENAME $realpath_root$fastcgi_script_name;\n"
           "    include fastcgi_params;\n"
           "}\n"
           "\n";
  } else if (form == "proxy") {
    body = root +
           "\n"
           "\n"
           "# Everything goes to the app server. $connection_upgrade is defined by the outer config\n"
           "# (map $http_upgrade $connection_upgrade { default upgrade; '' close; }), and so are the\n"
           "# $quarvo_ variables: where the request came from as Quarvo knows it, never as a client\n"
           "# says (the browser's scheme and port behind the Quarvo proxy, also over HTTPS).\n"
           "location / {\n"
           "    proxy_pass http://app;\n"
           "    proxy_http_version 1.1;\n"
           "    proxy_set_header Host $host;\n"
           "    proxy_set_header X-Real-IP $remote_addr;\n"
           "    proxy_set_header X-Forwarded-For $quarvo_forwarded_for;\n"
           "    proxy_set_header X-Forwarded-Proto $quarvo_scheme;\n"
           "    proxy_set_header X-Forwarded-Host $quarvo_forwarded_host;\n"
           "    proxy_set_header X-Forwarded-Port $quarvo_server_port;\n"
           "    proxy_set_header Forwarded \"\";\n"
           "    proxy_set_header Upgrade $http_upgrade;\n"
           "    proxy_set_header Connection $connection_upgrade;\n"
           "    proxy_read_timeout 300s;\n"
           "}\n"
           "\n";
  } else {
    body = root +
           "\n"
           "index index.html index.htm;\n"
           "charset utf-8;\n"
           "\n"
           "location / {\n"
           "    try_files $uri $uri/ =404;\n"
           "}\n"
           "\n";
  }
  return header(kNginxHeader, env_name) + body + std::string(kNginxDotfiles);
}

std::string apache_default_site(std::string_view env_name, std::string_view form) {
  std::string body;
  if (form == "proxy") {
    body =
        "DocumentRoot \"${QUARVO_DOCROOT}\"\n"
        "\n"
        "# Everything goes to the app server (the `app` balancer), including websocket upgrades.\n"
        "# Quarvo's outer config adds X-Forwarded-Proto; mod_proxy adds X-Forwarded-For / -Host.\n"
        "ProxyPreserveHost On\n"
        "ProxyTimeout 300\n"
        "ProxyPass \"/\" \"balancer://app/\" upgrade=websocket\n"
        "ProxyPassReverse \"/\" \"balancer://app/\"\n"
        "\n";
  } else if (form == "php") {
    body = std::string(kApacheDocrootBlock) +
           "    DirectoryIndex index.php index.html\n"
           "\n"
           "    # Front controller (Laravel, Symfony, ...): unknown paths go to index.php.\n"
           "    FallbackResource /index.php\n"
           "</Directory>\n"
           "\n"
           "# *.php \u2192 the `php` balancer (FastCGI workers).\n"
           "<FilesMatch \"\\.php$\">\n"
           "    SetHandler \"proxy:balancer://php/\"\n"
           "</FilesMatch>\n"
           "\n";
  } else {
    body = std::string(kApacheDocrootBlock) +
           "    DirectoryIndex index.html index.htm\n"
           "</Directory>\n"
           "\n";
  }
  return header(kApacheHeader, env_name) + body + std::string(kApacheDotfiles);
}

std::string default_project_config(const records::Environment& env, const records::ServiceConfig& service) {
  if (service.kind == ServiceKind::Nginx) {
    const WebPlan plan = web_plan(env.services, service);
    return nginx_default_site(env.name, plan.doc_root, upstream_form_name(plan.upstream));
  }
  if (service.kind == ServiceKind::Apache) {
    const WebPlan plan = web_plan_for_server(env.services, service);
    return apache_default_site(env.name, upstream_form_name(plan.upstream));
  }
  return std::string(kPhpOverridesText);
}

Result<fs::path> ensure_project_config_file(const records::Environment& env, const records::ServiceConfig& service) {
  const auto path = project_config_path(env.path, service.kind);
  if (!path) return fail("This service has no project config file");
  // Anything already there (a file of any content, even a dangling link) is the user's.
  std::error_code ec;
  if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec) return *path;
  // Nginx's default site names the document root in its root line (Apache's uses the variable
  // httpd.conf defines, and the writing of httpd.conf checks the folder).
  if (service.kind == ServiceKind::Nginx) {
    const WebPlan plan = web_plan(env.services, service);
    if (auto ok = check_doc_root(plan.doc_root); !ok) return fail(ok.error());
  }
  if (auto written = write_file_or_error(*path, default_project_config(env, service)); !written) {
    return fail(written.error());
  }
  return *path;
}

Result<RenderedPhpIni> prepare_php_ini(const records::Environment& env, const records::ServiceConfig& service,
                                       const fs::path& php_dir, const fs::path& data_dir,
                                       const std::set<std::string>& compiled_in) {
  if (auto ensured = ensure_project_config_file(env, service); !ensured) return fail(ensured.error());
  const PhpIniSettings settings = php_ini_settings(service);
  return render_php_ini(php_dir, data_dir, settings.extensions, settings.settings, compiled_in);
}

}  // namespace quarvo::config
