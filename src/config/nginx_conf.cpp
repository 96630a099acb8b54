#include "config/nginx_conf.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "config/files.hpp"
#include "platform/files.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnlinked =
    "        # not linked to a Quarvo service (requests here get 502)\n"
    "        server 127.0.0.1:1 down;\n";

std::string server_line(uint16_t port) { return fmt::format("        server 127.0.0.1:{};\n", port); }

// The FastCGI parameter files, whose lines about the client's view of the request are ours.
bool sets_fastcgi_params(std::string_view name) { return name == "fastcgi_params" || name == "fastcgi.conf"; }

Status copy_support_files(const fs::path& package_conf, const fs::path& conf_dir) {
  struct Support {
    std::string_view name;
    bool required;
  };
  constexpr Support kFiles[] = {{"mime.types", true},
                                {"fastcgi_params", true},
                                {"fastcgi.conf", false},
                                {"scgi_params", false},
                                {"uwsgi_params", false}};
  for (const auto& f : kFiles) {
    const fs::path source = package_conf / f.name;
    std::error_code ec;
    if (!fs::exists(source, ec)) {
      if (!f.required) continue;
      return fail(fmt::format("{} missing from the Nginx package ({})", f.name, util::path_text(package_conf)));
    }
    if (sets_fastcgi_params(f.name)) {
      auto text = platform::read_file(source);
      if (!text) return fail(fmt::format("Cannot copy {}: {}", util::path_text(source), text.error()));
      if (auto written = write_file_or_error(conf_dir / f.name, pass_client_params(*text)); !written) return written;
      continue;
    }
    fs::copy_file(source, conf_dir / f.name, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("Cannot copy {}: {}", util::path_text(source), util::os_error_text(ec)));
  }
  return {};
}

// The parameter name of a `fastcgi_param NAME value;` line, or empty.
std::string_view fastcgi_param_name(std::string_view line) {
  constexpr std::string_view kDirective = "fastcgi_param";
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  if (line.substr(at, kDirective.size()) != kDirective) return {};
  at += kDirective.size();
  const size_t name_start = at;
  while (at < line.size() && blank(line[at])) ++at;
  if (at == name_start) return {};  // fastcgi_paramX
  const size_t begin = at;
  while (at < line.size() && !blank(line[at]) && line[at] != ';') ++at;
  return line.substr(begin, at - begin);
}

}  // namespace

std::string pass_client_params(std::string_view text) {
  // The parameter, and the line that sets it from what the client used (nginx.conf's maps).
  struct Ours {
    std::string_view name;
    std::string_view line;
  };
  constexpr Ours kOurs[] = {
      {"HTTP_HOST", "fastcgi_param  HTTP_HOST          $quarvo_http_host;"},
      {"HTTPS", "fastcgi_param  HTTPS              $quarvo_https if_not_empty;"},
      {"REQUEST_SCHEME", "fastcgi_param  REQUEST_SCHEME     $quarvo_scheme;"},
      {"SERVER_PORT", "fastcgi_param  SERVER_PORT        $quarvo_server_port;"},
  };
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    const std::string_view name = fastcgi_param_name(line);
    const auto* ours = std::find_if(std::begin(kOurs), std::end(kOurs), [&](const Ours& o) { return o.name == name; });
    if (ours == std::end(kOurs)) {
      out.append(line);
      continue;
    }
    const size_t indent = line.find_first_not_of(" \t");
    out.append(line.substr(0, indent));
    out += ours->line;
    out += line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
  }
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  // A parameter named after a header takes that header's place (Nginx then passes no client
  // header of that name); one left empty passes none at all.
  out +=
      "\n"
      "# Where the request came from, as Quarvo knows it (nginx.conf's maps), never as a client says.\n"
      "fastcgi_param  HTTP_X_FORWARDED_FOR    $quarvo_forwarded_for;\n"
      "fastcgi_param  HTTP_X_FORWARDED_HOST   $quarvo_forwarded_host;\n"
      "fastcgi_param  HTTP_X_FORWARDED_PROTO  $quarvo_scheme;\n"
      "fastcgi_param  HTTP_X_FORWARDED_PORT   $quarvo_server_port;\n"
      "fastcgi_param  HTTP_X_REAL_IP          \"\" if_not_empty;\n"
      "fastcgi_param  HTTP_FORWARDED          \"\" if_not_empty;\n";
  return out;
}

std::string quote_conf_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : to_forward_slashes(path)) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<fs::path> write_nginx_conf(const NginxConfInput& in) {
  const fs::path conf = in.base_dir / "conf";
  const fs::path logs = in.base_dir / "logs";
  const fs::path temp = in.base_dir / "temp";
  const fs::path temps[] = {temp / "client_body", temp / "proxy", temp / "fastcgi", temp / "uwsgi", temp / "scgi"};

  for (const fs::path& p : {in.base_dir, in.site_file, in.nginx_dir}) {
    if (auto ok = check_conf_path(p); !ok) return fail(ok.error());
  }
  if (in.tls) {
    for (const fs::path& p : {in.tls->cert, in.tls->key}) {
      if (auto ok = check_conf_path(p); !ok) return fail(ok.error());
    }
  }
  for (const fs::path& dir : {conf, logs}) {
    if (auto made = create_dir_or_error(dir); !made) return fail(made.error());
  }
  for (const fs::path& dir : temps) {
    if (auto made = create_dir_or_error(dir); !made) return fail(made.error());
  }
  if (auto copied = copy_support_files(in.nginx_dir / "conf", conf); !copied) return fail(copied.error());

  std::string php_body(kUnlinked);
  std::string app_body(kUnlinked);
  std::string body_limit = "64m";
  if (const auto* php = std::get_if<PhpUpstream>(&in.plan.upstream)) {
    php_body = "        least_conn;\n";
    if (php->sockets.empty()) {
      for (uint16_t p : php->ports) php_body += server_line(p);
    } else {
      for (const auto& socket : php->sockets) php_body += fmt::format("        server unix:{};\n", socket);
    }
    body_limit = php->client_max_body_size;
  } else if (const auto* proxy = std::get_if<ProxyUpstream>(&in.plan.upstream)) {
    app_body = server_line(proxy->port);
  }

  const std::string_view domain = util::trim(in.domain);
  const std::string server_names =
      (domain.empty() ? std::string() : std::string(domain) + " ") + "localhost 127.0.0.1 [::1]";

  // The HTTPS lines, for the site and (as its default server) for the refusal of other names.
  const auto tls_lines_for = [&](std::string_view listen_flags) -> std::string {
    if (!in.tls) return {};
    return fmt::format(
        "        listen 127.0.0.1:{} ssl{};\n"
        "        ssl_certificate {};\n"
        "        ssl_certificate_key {};\n"
        "        ssl_protocols TLSv1.2 TLSv1.3;\n"
        "        ssl_session_cache shared:SSL:1m;\n",
        in.tls->port, listen_flags, quote_conf_path(in.tls->cert), quote_conf_path(in.tls->key));
  };

  // The HTTPS listener's SERVER_PORT: the proxy's HTTPS port, which the browser used.
  std::string tls_port_line;
  if (in.tls && in.tls->proxy_port != 0) {
    tls_port_line = fmt::format("        \"~^on\\|\" {};\n", in.tls->proxy_port);
  }

  // Started with the system's full rights, Nginx would run its workers as nobody, who can't
  // reach the data root's folders (the request bodies it buffers, say): they keep its account.
  std::string user_line;
  if (in.workers_account) {
    user_line = fmt::format("user {} {};\n", in.workers_account->user, in.workers_account->group);
  }

  // Nginx must stay in the foreground: the process the supervisor watches is the master itself.
  std::string text = fmt::format(
      "# Generated by Quarvo on every start — do not edit.\n"
      "# Edit the project's site config instead: {site}\n"
      "worker_processes 1;\n"
      "daemon off;\n"
      "{user_line}"
      "error_log {error_log} warn;\n"
      "pid {pid};\n"
      "\n"
      "events {{\n"
      "    worker_connections 1024;\n"
      "}}\n"
      "\n"
      "http {{\n"
      "    include mime.types;\n"
      "    default_type application/octet-stream;\n"
      "    sendfile off;\n"
      "    keepalive_timeout 65;\n"
      "    server_tokens off;\n"
      "    client_max_body_size {body_limit};\n"
      "    access_log {access_log};\n"
      "\n"
      "    # A request that reached a PHP worker is never handed to another (a slow one would run\n"
      "    # again there), and a slow script has as long as under Apache before its one 504.\n"
      "    fastcgi_read_timeout 300s;\n"
      "    fastcgi_send_timeout 300s;\n"
      "    fastcgi_next_upstream off;\n"
      "\n"
      "    client_body_temp_path {t0};\n"
      "    proxy_temp_path {t1};\n"
      "    fastcgi_temp_path {t2};\n"
      "    uwsgi_temp_path {t3};\n"
      "    scgi_temp_path {t4};\n"
      "\n"
      "    map $http_upgrade $connection_upgrade {{\n"
      "        default upgrade;\n"
      "        '' close;\n"
      "    }}\n"
      "\n"
      "    # The Host with the port the client asked for, for PHP's HTTP_HOST (fastcgi_params).\n"
      "    map \"$host $http_host\" $quarvo_http_host {{\n"
      "        \"~*^(?<h>\\S+) \\k<h>(?<p>:[0-9]+)$\" $h$p;\n"
      "        default $host;\n"
      "    }}\n"
      "\n"
      "    # The scheme and port the client used, for PHP's HTTPS, REQUEST_SCHEME and SERVER_PORT\n"
      "    # (fastcgi_params): the Quarvo proxy's X-Forwarded-Proto and -Port when it forwarded the\n"
      "    # request (it terminates HTTPS for a server without a TLS listener), else Nginx's own.\n"
      "    # On this server's own HTTPS listener the client reaches it through the proxy's\n"
      "    # pass-through, and its headers are its own word: the port is the proxy's HTTPS port.\n"
      "    map $http_x_forwarded_proto $quarvo_https {{\n"
      "        https on;\n"
      "        default $https;\n"
      "    }}\n"
      "    map $quarvo_https $quarvo_scheme {{\n"
      "        on https;\n"
      "        default $scheme;\n"
      "    }}\n"
      "    map \"$https|$http_x_forwarded_port|$quarvo_http_host\" $quarvo_server_port {{\n"
      "{tls_port_line}"
      "        \"~^\\|(?<p>[0-9]+)\\|\" $p;\n"
      "        \"~^\\|\\|.*:(?<p>[0-9]+)$\" $p;\n"
      "        default $server_port;\n"
      "    }}\n"
      "\n"
      "    # Where the request came from, for PHP's X-Forwarded-For and -Host (fastcgi_params) and\n"
      "    # the proxy site's headers: the Quarvo proxy's on the plain listener, Nginx's own on the\n"
      "    # HTTPS listener (the client's own word there) and without them.\n"
      "    map \"$https|$http_x_forwarded_for\" $quarvo_forwarded_for {{\n"
      "        \"~^\\|(?<v>.+)$\" $v;\n"
      "        default $remote_addr;\n"
      "    }}\n"
      "    map \"$https|$http_x_forwarded_host\" $quarvo_forwarded_host {{\n"
      "        \"~^\\|(?<v>.+)$\" $v;\n"
      "        default $quarvo_http_host;\n"
      "    }}\n"
      "\n"
      "    upstream php {{\n"
      "{php_body}    }}\n"
      "\n"
      "    upstream app {{\n"
      "{app_body}    }}\n"
      "\n"
      "    server {{\n"
      "        listen 127.0.0.1:{port};\n"
      "{tls_lines}        server_name {server_names};\n"
      "        include {site_quoted};\n"
      "    }}\n"
      "\n"
      "    # Any other Host is refused: a web page can point a name of its own at 127.0.0.1.\n"
      "    server {{\n"
      "        listen 127.0.0.1:{port} default_server;\n"
      "{default_tls_lines}        return 421;\n"
      "    }}\n"
      "}}\n",
      fmt::arg("site", comment_safe(to_forward_slashes(in.site_file))),
      fmt::arg("user_line", user_line), fmt::arg("error_log", quote_conf_path(logs / "error.log")), fmt::arg("pid", quote_conf_path(in.base_dir / "nginx.pid")),
      fmt::arg("body_limit", body_limit), fmt::arg("access_log", quote_conf_path(logs / "access.log")),
      fmt::arg("t0", quote_conf_path(temps[0])), fmt::arg("t1", quote_conf_path(temps[1])),
      fmt::arg("t2", quote_conf_path(temps[2])), fmt::arg("t3", quote_conf_path(temps[3])),
      fmt::arg("t4", quote_conf_path(temps[4])), fmt::arg("php_body", php_body), fmt::arg("app_body", app_body),
      fmt::arg("port", in.port), fmt::arg("tls_lines", tls_lines_for("")),
      fmt::arg("default_tls_lines", tls_lines_for(" default_server")), fmt::arg("server_names", server_names),
      fmt::arg("site_quoted", quote_conf_path(in.site_file)), fmt::arg("tls_port_line", tls_port_line));

  const fs::path out = conf / "nginx.conf";
  if (auto written = write_file_or_error(out, text); !written) return fail(written.error());
  return out;
}

}  // namespace quarvo::config
