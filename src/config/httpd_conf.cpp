#include "config/httpd_conf.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/files.hpp"
#include "platform/executables.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModules[] = {
    "authz_core", "authz_host",     "dir",          "mime",          "alias",          "autoindex",
    "log_config", "rewrite",        "headers",      "env",           "setenvif",       "filter",
    "deflate",    "proxy",          "proxy_fcgi",   "proxy_http",    "proxy_wstunnel", "proxy_balancer",
    "lbmethod_bybusyness",          "lbmethod_byrequests",           "slotmem_shm"};
constexpr std::string_view kTlsModules[] = {"ssl", "socache_shmcb"};
constexpr std::string_view kMpmModules[] = {"mpm_event", "mpm_worker", "mpm_prefork"};

constexpr std::string_view kUnlinkedPhp =
    "    # not linked to a Quarvo service (requests here get 503)\n"
    "    BalancerMember \"fcgi://127.0.0.1:1\" status=+D\n";
constexpr std::string_view kUnlinkedApp =
    "    # not linked to a Quarvo service (requests here get 503)\n"
    "    BalancerMember \"http://127.0.0.1:1\" status=+D\n";
constexpr std::string_view kSetEnvIf =
    "ProxyFCGISetEnvIf \"%{REQUEST_FILENAME} =~ m#^proxy:fcgi://[^/]+/(.*)$#\" SCRIPT_FILENAME \"$1\"";

// Headers that only a client sets (Quarvo sends neither): PHP and the app server never see them.
constexpr std::string_view kNoClientWord =
    "    RequestHeader unset X-Real-IP\n"
    "    RequestHeader unset Forwarded\n";

// The names the site answers for besides the environment's domain. Apache matches a Host of
// "[::1]" by its address without the brackets.
constexpr std::string_view kAliases = "localhost 127.0.0.1 ::1";

// The first virtual host of a listener, which Apache gives every Host that no other one names:
// 421, and nothing of the site. Its own name is one no request can carry by accident.
std::string refusal_vhost(uint16_t port, std::string_view tls_lines) {
  return fmt::format(
      "# Any other Host is refused: a web page can point a name of its own at 127.0.0.1.\n"
      "<VirtualHost 127.0.0.1:{}>\n"
      "    ServerName default.invalid\n"
      "{}"
      "    Redirect 421 \"/\"\n"
      "</VirtualHost>\n"
      "\n",
      port, tls_lines);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string module_line(std::string_view name) {
  return fmt::format("LoadModule {0}_module modules/mod_{0}.so\n", name);
}

// The multi-processing module a build without one built in gets: the first it ships.
std::optional<std::string_view> mpm_to_load(const HttpdConfInput& in) {
  if (in.build.has_mpm) return std::nullopt;
  for (std::string_view mpm : kMpmModules) {
    if (file_exists(in.server_root / "modules" / fmt::format("mod_{}.so", mpm))) return mpm;
  }
  return std::nullopt;
}

// The worker numbers for the MPM that runs. Windows' own MPM takes 64 threads in its one child.
// The threaded MPMs of other platforms want MaxRequestWorkers a multiple of ThreadsPerChild (else
// every start and test warns and rounds it down): 6 children of 64, which is what their default
// of 400 comes to. Prefork has no threads to set.
std::string thread_lines(const HttpdConfInput& in) {
  std::string mpm = in.build.mpm;
  if (const auto loaded = mpm_to_load(in)) mpm = std::string(loaded->substr(4));
  if (mpm == "prefork") return {};
  if (mpm == "event" || mpm == "worker") return "ThreadsPerChild 64\nMaxRequestWorkers 384\n";
  return "ThreadsPerChild 64\n";
}

std::string module_lines(const HttpdConfInput& in) {
  std::string out;
  // A build without a multi-processing module can't serve at all.
  if (const auto mpm = mpm_to_load(in)) out += module_line(*mpm);
  auto add = [&](std::string_view name) {
    if (in.build.modules.count(std::string(name)) == 0) out += module_line(name);
  };
  for (std::string_view m : kModules) add(m);
  if (in.tls) {
    for (std::string_view m : kTlsModules) add(m);
  }
  return out;
}

// Positions of `needle` in `hay`, ASCII letters compared without case and "\" equal to "/".
size_t find_path(std::string_view hay, std::string_view needle, size_t from) {
  auto norm = [](char c) {
    if (c == '\\') return '/';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
  };
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && norm(hay[i + k]) == norm(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The refusal names the part of the document root that holds what Apache would misread: the
// project folder, else the rest (the service's docRoot).
Status check_doc_root_parts(const fs::path& project_dir, const fs::path& doc_root) {
  if (!util::apache_misreads(util::path_text(doc_root))) return {};
  if (!project_dir.empty()) {
    if (auto ok = util::check_apache_project_folder(util::path_text(project_dir)); !ok) return ok;
  }
  const fs::path part = project_dir.empty() ? doc_root : doc_root.lexically_relative(project_dir);
  return util::check_apache_doc_root(util::path_text(part.empty() ? doc_root : part));
}

}  // namespace

ApacheBuild parse_compiled_modules(std::string_view text) {
  ApacheBuild build;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::trim(text.substr(at, end - at));
    at = end + 1;
    if (!line.ends_with(".c")) continue;
    line.remove_suffix(2);
    if (line == "prefork" || line == "worker" || line == "event" || line == "mpm_winnt" ||
        line.starts_with("mod_mpm_")) {
      build.has_mpm = true;
      std::string_view name = line;
      if (name.starts_with("mod_")) name.remove_prefix(4);
      if (name.starts_with("mpm_")) name.remove_prefix(4);
      build.mpm = std::string(name);
    }
    if (line.starts_with("mod_")) build.modules.insert(std::string(line.substr(4)));
  }
  return build;
}

Result<fs::path> write_httpd_conf(const HttpdConfInput& in) {
  const fs::path conf = in.base_dir / "conf";
  const fs::path logs = in.base_dir / "logs";
  // Apache's shared memory and mutex files (the balancers' slots among them) are named after this
  // folder. Left to the build's default (Debian's /var/run/apache2, ServerRoot/logs on Windows),
  // every Apache on the machine would use the same names: one of another user, or left by a
  // killed one, would stop the start. In a folder of the service's own they are this Apache's
  // alone, and a start clears what a killed one left there.
  const fs::path run = in.base_dir / "run";
  for (const fs::path& p : {in.base_dir, in.site_file, in.server_root}) {
    if (auto ok = check_conf_path(p); !ok) return fail(ok.error());
  }
  if (in.tls) {
    for (const fs::path& p : {in.tls->cert, in.tls->key}) {
      if (auto ok = check_conf_path(p); !ok) return fail(ok.error());
    }
  }
  // The document root is used as "${QUARVO_DOCROOT}" inside quotes: a quote in it would end the
  // value, a "${" start another variable.
  if (auto ok = check_doc_root_parts(in.project_dir, in.doc_root); !ok) return fail(ok.error());

  for (const fs::path& dir : {conf, logs, run}) {
    if (auto made = create_dir_or_error(dir); !made) return fail(made.error());
  }
  if (!file_exists(in.server_root / "modules" / "mod_proxy.so")) {
    return fail(fmt::format("{} doesn't look like an Apache install (modules/mod_proxy.so is missing)",
                            util::path_text(in.server_root)));
  }
  if (!file_exists(in.server_root / "conf" / "mime.types")) {
    return fail(fmt::format("conf/mime.types missing from the Apache package ({})", util::path_text(in.server_root)));
  }

  std::string php_members(kUnlinkedPhp);
  std::string app_members(kUnlinkedApp);
  if (const auto* php = std::get_if<PhpUpstream>(&in.plan.upstream)) {
    php_members.clear();
    if (php->sockets.empty()) {
      for (uint16_t p : php->ports) php_members += fmt::format("    BalancerMember \"fcgi://127.0.0.1:{}\" timeout=300\n", p);
    } else {
      // mod_proxy_fcgi's form for a local socket: the socket, then the scheme and a host that is
      // never looked up. Apache shares one worker among members of the same scheme and host
      // whatever their sockets, so each member gets a host of its own (php-<i>, the socket's name).
      for (size_t i = 0; i < php->sockets.size(); ++i) {
        php_members += fmt::format("    BalancerMember \"unix:{}|fcgi://php-{}\" timeout=300\n", php->sockets[i], i);
      }
    }
    php_members += "    ProxySet lbmethod=bybusyness\n";
  } else if (const auto* proxy = std::get_if<ProxyUpstream>(&in.plan.upstream)) {
    app_members = fmt::format("    BalancerMember \"http://127.0.0.1:{}\"\n", proxy->port);
  }

  const std::string_view domain = util::trim(in.domain);
  const std::string server_name = domain.empty() ? "localhost" : std::string(domain);
  const std::string site_quoted = quote_conf_path(in.site_file);

  const std::string vhost = fmt::format(
      "{refusal}"
      "<VirtualHost 127.0.0.1:{port}>\n"
      "    ServerName {server_name}\n"
      "    ServerAlias {aliases}\n"
      "    {setenvif}\n"
      "    # The Quarvo proxy terminates HTTPS when Apache has no TLS listener and says so in X-Forwarded-Proto.\n"
      "    SetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n"
      "    ProxyFCGISetEnvIf \"reqenv('HTTPS') == 'on'\" REQUEST_SCHEME https\n"
      "    RequestHeader setifempty X-Forwarded-Proto http\n"
      "{no_client_word}"
      "    Include {site}\n"
      "</VirtualHost>\n",
      fmt::arg("refusal", refusal_vhost(in.port, "")), fmt::arg("port", in.port),
      fmt::arg("server_name", server_name), fmt::arg("aliases", kAliases), fmt::arg("setenvif", kSetEnvIf),
      fmt::arg("no_client_word", kNoClientWord), fmt::arg("site", site_quoted));

  std::string tls_listen;
  std::string session_cache;
  std::string tls_vhost;
  if (in.tls) {
    tls_listen = fmt::format("Listen 127.0.0.1:{}\n", in.tls->port);
    session_cache = fmt::format("SSLSessionCache \"shmcb:{}(512000)\"\n", to_forward_slashes(logs / "ssl_scache"));
    const std::string tls_lines = fmt::format(
        "    SSLEngine on\n"
        "    SSLCertificateFile {}\n"
        "    SSLCertificateKeyFile {}\n"
        "    SSLProtocol -all +TLSv1.2 +TLSv1.3\n",
        quote_conf_path(in.tls->cert), quote_conf_path(in.tls->key));
    tls_vhost = fmt::format(
        "\n"
        "{refusal}"
        "<VirtualHost 127.0.0.1:{port}>\n"
        "    ServerName {server_name}\n"
        "    ServerAlias {aliases}\n"
        "{tls_lines}"
        "    # mod_ssl sets HTTPS=on for PHP; apps behind the proxy balancer read X-Forwarded-Proto.\n"
        "    # The browser reaches this listener through the Quarvo proxy's pass-through, so what it\n"
        "    # says of where it came from is its own word: replaced by what Quarvo knows, the port\n"
        "    # the proxy's HTTPS port.\n"
        "    RequestHeader set X-Forwarded-Proto https\n"
        "    RequestHeader set X-Forwarded-Port {proxy_port}\n"
        "    RequestHeader set X-Forwarded-For \"expr=%{{REMOTE_ADDR}}\"\n"
        "    RequestHeader set X-Forwarded-Host \"expr=%{{HTTP_HOST}}\"\n"
        "{no_client_word}"
        "    ProxyFCGISetEnvIf \"true\" SERVER_PORT {proxy_port}\n"
        "    {setenvif}\n"
        "    Include {site}\n"
        "</VirtualHost>\n",
        fmt::arg("refusal", refusal_vhost(in.tls->port, tls_lines)), fmt::arg("port", in.tls->port),
        fmt::arg("server_name", server_name), fmt::arg("aliases", kAliases), fmt::arg("tls_lines", tls_lines),
        fmt::arg("proxy_port", in.tls->proxy_port), fmt::arg("no_client_word", kNoClientWord),
        fmt::arg("setenvif", kSetEnvIf), fmt::arg("site", site_quoted));
  }

  const std::string text = fmt::format(
      "# Generated by Quarvo on every start — do not edit.\n"
      "# Edit the project's site config instead: {site}\n"
      "Define SRVROOT {server_root}\n"
      "ServerRoot \"${{SRVROOT}}\"\n"
      "Define QUARVO_DOCROOT {docroot}\n"
      "\n"
      "Listen 127.0.0.1:{port}\n"
      "{tls_listen}ServerName localhost\n"
      "ServerTokens Prod\n"
      "ServerSignature Off\n"
      "PidFile {pid}\n"
      "DefaultRuntimeDir {run}\n"
      "ErrorLog {error_log}\n"
      "LogLevel warn\n"
      "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{{Referer}}i\\\" \\\"%{{User-Agent}}i\\\"\" combined\n"
      "CustomLog {access_log} combined\n"
      "TypesConfig \"${{SRVROOT}}/conf/mime.types\"\n"
      "AddDefaultCharset UTF-8\n"
      "EnableSendfile Off\n"
      "EnableMMAP Off\n"
      "Timeout 300\n"
      "KeepAlive On\n"
      "KeepAliveTimeout 5\n"
      "{threads}"
      "AcceptFilter http none\n"
      "AcceptFilter https none\n"
      "\n"
      "{modules}"
      "\n"
      "{ssl_session_cache}ProxyRequests Off\n"
      "ProxyFCGIBackendType GENERIC\n"
      "\n"
      "<Directory />\n"
      "    AllowOverride None\n"
      "    Require all denied\n"
      "</Directory>\n"
      "\n"
      "<Proxy \"balancer://php/\">\n"
      "{php_members}</Proxy>\n"
      "\n"
      "<Proxy \"balancer://app/\">\n"
      "{app_members}</Proxy>\n"
      "\n"
      "{vhost}{tls_vhost}",
      fmt::arg("site", comment_safe(to_forward_slashes(in.site_file))),
      fmt::arg("server_root", quote_conf_path(in.server_root)), fmt::arg("docroot", quote_conf_path(in.doc_root)),
      fmt::arg("port", in.port), fmt::arg("tls_listen", tls_listen), fmt::arg("threads", thread_lines(in)),
      fmt::arg("pid", quote_conf_path(in.base_dir / "httpd.pid")), fmt::arg("run", quote_conf_path(run)),
      fmt::arg("error_log", quote_conf_path(logs / "error.log")),
      fmt::arg("access_log", quote_conf_path(logs / "access.log")), fmt::arg("modules", module_lines(in)),
      fmt::arg("ssl_session_cache", session_cache), fmt::arg("php_members", php_members),
      fmt::arg("app_members", app_members), fmt::arg("vhost", vhost), fmt::arg("tls_vhost", tls_vhost));

  const fs::path out = conf / "httpd.conf";
  if (auto written = write_file_or_error(out, text); !written) return fail(written.error());
  return out;
}

std::vector<std::string> httpd_args(const fs::path& conf, const fs::path& httpd, const std::optional<std::string>& extra) {
  const fs::path bin = httpd.parent_path();
  const std::string root = bin.has_relative_path() ? to_forward_slashes(bin.parent_path()) : std::string();
  std::vector<std::string> args = {"-f", to_forward_slashes(conf), "-d", root};
  if (extra) args.push_back(*extra);
  return args;
}

bool vc_runtime_missing() { return platform::vc_runtime_missing(); }

std::string apache_runtime_message() {
  return fmt::format(
      "Apache needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which isn't installed. Install it "
      "from {} and start Apache again.",
      kVcRedistUrl);
}

std::string explain_apache_failure(std::string_view output, std::optional<int32_t> exit_code,
                                   const std::vector<fs::path>& site_files) {
  constexpr int32_t kStatusDllNotFound = -1073741515;  // 0xC0000135
  if ((exit_code && *exit_code == kStatusDllNotFound) || output.find("VCRUNTIME140") != std::string_view::npos ||
      output.find("MSVCP140") != std::string_view::npos || output.find("vcruntime140") != std::string_view::npos) {
    return apache_runtime_message();
  }
  std::string text(output);
  for (const fs::path& site : site_files) {
    const std::string needle = to_forward_slashes(site);
    if (needle.empty()) continue;
    std::string out;
    size_t at = 0;
    for (;;) {
      const size_t found = find_path(text, needle, at);
      if (found == std::string::npos) break;
      out.append(text, at, found - at);
      out += ".quarvo/apache/site.conf";
      at = found + needle.size();
    }
    out.append(text, at);
    text = std::move(out);
  }
  std::string result;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    if (line.empty() || util::ascii_iequals(line, "syntax ok")) continue;
    if (!result.empty()) result.push_back('\n');
    result.append(line);
  }
  return result;
}

}  // namespace quarvo::config
