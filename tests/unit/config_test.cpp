// The generated server files and the project files, byte for byte against golden files, and the
// rules that feed them. QUARVO_UPDATE_GOLDEN=1 rewrites the golden files from the code (then read
// the diff).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/files.hpp"
#include "config/httpd_conf.hpp"
#include "config/nginx_conf.hpp"
#include "config/php_ini.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "config/web_plan.hpp"
#include "packages/package_files.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo::config {
namespace {

namespace fs = std::filesystem;
using records::Environment;
using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using records::WebSettings;
using quarvo::testing::read_text;
using quarvo::testing::write_text;

const fs::path kGolden = fs::path(QUARVO_FIXTURES) / "config";

// Compares a generated text with its golden file; the fixed folder of the test is written as
// "{root}" in the golden file so it doesn't depend on where the test ran.
void expect_golden(const std::string& name, std::string text, const fs::path& root) {
  const std::string r = root.string();
  for (size_t at = text.find(r); at != std::string::npos; at = text.find(r, at)) text.replace(at, r.size(), "{root}");
  const fs::path golden = kGolden / name;
  if (std::getenv("QUARVO_UPDATE_GOLDEN") != nullptr) write_text(golden, text);
  EXPECT_EQ(text, read_text(golden)) << name;
}

ServiceConfig service(std::string id, ServiceKind kind, std::string name, std::optional<uint16_t> port) {
  ServiceConfig s;
  s.id = std::move(id);
  s.env_id = "env";
  s.kind = kind;
  s.name = std::move(name);
  s.port = port;
  return s;
}

PhpSettings php_record(std::string mode, uint16_t workers, std::vector<std::string> extensions = {},
                       records::StringMap ini = {}) {
  PhpSettings p;
  p.mode = std::move(mode);
  p.workers = workers;
  p.extensions = std::move(extensions);
  p.ini = std::move(ini);
  return p;
}

class ConfigTest : public quarvo::testing::DataRootTest {
 protected:
  // A PHP build's folder whose ext/ holds the given extension files.
  fs::path php_dir(const std::vector<std::string>& files) {
    const fs::path dir = root() / "php";
    fs::create_directories(dir / "ext");
    for (const auto& f : files) write_text(dir / "ext" / f, "");
    return dir;
  }
  // Records an installed Mailpit package whose executable exists.
  void install_mailpit() {
    const fs::path dir = root() / "packages" / "mailpit";
    write_text(dir / "mailpit.exe", "");
    write_text(dir / "mailpit", "");
    ASSERT_TRUE(packages::save_installed({{"mailpit-1", "1.31.4", dir.string(), "2025-01-01T00:00:00.000Z"}}));
  }
  fs::path data() const { return root() / "data" / "svc"; }
};

// The twelve default extensions of a service without a php record, all present, no Mailpit.
const std::vector<std::string> kAllDefaults = {"openssl.so", "curl.so",      "mbstring.so",  "fileinfo.so",
                                               "intl.so",    "gd.so",        "zip.so",       "pdo_mysql.so",
                                               "pdo_pgsql.so", "pdo_sqlite.so", "sodium.so", "opcache.so"};

TEST_F(ConfigTest, PhpIniGoldenFiles) {
  const fs::path php = php_dir(kAllDefaults);
  {
    const auto s = php_ini_settings(service("p", ServiceKind::Php, "PHP", 8000));
    auto out = render_php_ini(php, data(), s.extensions, s.settings, {});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->warnings.empty());
    expect_golden("php-defaults.ini", read_text(out->path), root());
  }
  {
    ServiceConfig svc = service("p", ServiceKind::Php, "PHP", 8000);
    svc.php = php_record("fastcgi", 4, {" Mbstring", "mbstring", "MBSTRING", "xdebug", "opcache"},
                         {{"memory_limit", "1G"}, {"date.timezone", "Europe/Berlin"}, {"session.save_path", "/x"}});
    const auto s = php_ini_settings(svc);
    auto out = render_php_ini(php, data(), s.extensions, s.settings, {});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->warnings, std::vector<std::string>{"PHP extension \"xdebug\" not found in " +
                                                      (php / "ext").string() + " — skipped"});
    expect_golden("php-record.ini", read_text(out->path), root());
  }
  install_mailpit();
  {
    const auto s = php_ini_settings(service("p", ServiceKind::Php, "PHP", 8000));
    auto out = render_php_ini(php, data(), s.extensions, s.settings, {});
    ASSERT_TRUE(out) << out.error();
    expect_golden("php-mailpit.ini", read_text(out->path), root());
  }
}

TEST_F(ConfigTest, MailSettingsFollowTheInstalledPackageAndThePortSource) {
  const auto without = php_ini_settings(service("p", ServiceKind::Php, "PHP", 8000));
  EXPECT_EQ(without.settings.count("SMTP") + without.settings.count("smtp_port") + without.settings.count("sendmail_from"), 0u);
  install_mailpit();
  EXPECT_EQ(php_ini_settings(service("p", ServiceKind::Php, "PHP", 8000)).settings.at("smtp_port"), "1025");
  set_smtp_port_source([]() -> std::optional<uint16_t> { return 2525; });
  EXPECT_EQ(php_ini_settings(service("p", ServiceKind::Php, "PHP", 8000)).settings.at("smtp_port"), "2525");
  set_smtp_port_source(nullptr);
}

TEST(PhpIniValue, QuotingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"   ", "\"\""},
      {"256M", "256M"},
      {"On", "On"},
      {"127.0.0.1", "127.0.0.1"},
      {"\"already quoted\"", "\"already quoted\""},
      {"\"", "\"\""},
      {"E_ALL & ~E_NOTICE", "E_ALL & ~E_NOTICE"},
      {"E_ALL", "E_ALL"},
      {"e_all & ~e_notice", "\"e_all & ~e_notice\""},
      {"E_ALL & ~E_DEPRECATED", "E_ALL & ~E_DEPRECATED"},
      {"Europe/Berlin", "\"Europe/Berlin\""},
      {"me@example.test", "\"me@example.test\""},
      {"say \"hi\" now", "\"say hi now\""},
      {"  padded  ", "padded"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_ini_value(in), out) << in;
}

TEST_F(ConfigTest, ExtensionRequestsAndWarnings) {
  const fs::path php = php_dir({"mbstring.so", "GD.so", "intl.so", "readme.txt", ".so"});
  struct Case {
    std::vector<std::string> requested;
    std::set<std::string> compiled_in;
    std::string lines;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {{" Mbstring", "mbstring", "MBSTRING"}, {}, "extension = mbstring\n", 0},
      {{"gd"}, {}, "extension = gd\n", 0},
      {{"missing", "missing"}, {}, "", 1},
      {{"opcache"}, {}, "", 1},
      {{"openssl", "intl"}, {"openssl"}, "extension = intl\n", 0},
      {{"", "  "}, {}, "", 0},
      {{}, {}, "", 0},
  };
  for (const auto& c : cases) {
    auto out = render_php_ini(php, data(), c.requested, {}, c.compiled_in);
    ASSERT_TRUE(out) << out.error();
    const std::string text = read_text(out->path);
    const std::string head = "extension_dir = \"" + (php / "ext").string() + "\"\n";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    const std::string lines = text.substr(at + head.size(), text.find("\n\n", at) + 1 - at - head.size());
    EXPECT_EQ(lines, c.lines) << c.requested.size();
    EXPECT_EQ(out->warnings.size(), c.warnings);
    EXPECT_EQ(text.find("opcache.revalidate_freq") != std::string::npos, false);
  }
  EXPECT_EQ(list_php_extensions(php), (std::vector<std::string>{"GD", "intl", "mbstring"}));
  EXPECT_TRUE(list_php_extensions(root() / "nowhere").empty());
}

// The extension lines of a written php.ini: what follows extension_dir up to the empty line.
std::string extension_lines(const std::string& text) {
  const size_t head = text.find("extension_dir = ");
  if (head == std::string::npos) return "(no extension_dir line)";
  const size_t from = text.find('\n', head) + 1;
  return text.substr(from, text.find("\n\n", head) + 1 - from);
}

// A build that ships what the product's builds have compiled in as modules of its own, as Linux
// distributions do: every php.ini loads each the folder has, first and in an order that loads
// what a module needs before it (a driver loaded before PDO or mysqlnd, xmlreader or xsl before
// dom, fails with an undefined symbol); one the folder lacks (bcmath here) is left out without a
// word, one built into the binary gets no line, and a request for any of them no second line.
TEST_F(ConfigTest, WhatTheProductsBuildsHaveCompiledInComesFirstWhereTheFolderHasIt) {
  const fs::path php = php_dir({"xsl.so", "pdo_mysql.so", "pdo_pgsql.so", "mysqli.so", "mbstring.so", "Phar.so",
                                "ctype.so", "xmlreader.so", "dom.so", "xml.so", "pdo.so", "mysqlnd.so"});
  const std::string all = "extension = mysqlnd\nextension = pdo\nextension = xml\nextension = dom\n"
                          "extension = xmlreader\nextension = ctype\nextension = phar\n";
  struct Case {
    const char* what;
    std::vector<std::string> requested;
    std::set<std::string> compiled_in;
    std::string lines;
    std::vector<std::string> warned;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, {}, all, {}},
      {"drivers after what they need", {"pdo_mysql", "xsl", "mysqli"}, {}, all + "extension = pdo_mysql\nextension = xsl\nextension = mysqli\n", {}},
      {"asked for again", {"ctype", " PDO", "phar ", "XML", "mbstring"}, {}, all + "extension = mbstring\n", {}},
      {"built into the binary, its file there or not", {"phar", "pdo_pgsql"}, {"pdo", "phar", "ctype"},
       "extension = mysqlnd\nextension = xml\nextension = dom\nextension = xmlreader\nextension = pdo_pgsql\n", {}},
      {"asked for one the folder lacks", {"bcmath", "tokenizer"}, {"tokenizer"}, all, {"bcmath"}},
  };
  for (const auto& c : cases) {
    auto out = render_php_ini(php, data(), c.requested, {}, c.compiled_in);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(extension_lines(read_text(out->path)), c.lines) << c.what;
    std::vector<std::string> warned;
    for (const auto& w : out->warnings) warned.push_back(w.substr(15, w.find('"', 15) - 15));
    EXPECT_EQ(warned, c.warned) << c.what;
  }
  // A folder with none of them: nothing more than was asked (the product's own builds are such).
  fs::create_directories(root() / "plain" / "ext");
  auto plain = render_php_ini(root() / "plain", data(), {}, {}, {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(extension_lines(read_text(plain->path)), "");
}

// Debian's PHP 8.2 with the php.ini written for its own extension folder: it loads every module
// there that the product's builds have compiled in, without a word at its start (an order that
// loads a module before one it needs, or a module twice, makes PHP say so).
TEST_F(ConfigTest, DebiansPhpStartsWithThePhpIniWrittenForItsFolder) {
  const fs::path debian_php = "/usr/bin/php8.2";
  const fs::path debian_ext = "/usr/lib/php/20220829";
  if (!fs::exists(debian_php) || !fs::is_directory(debian_ext)) GTEST_SKIP() << "Debian's PHP 8.2 isn't installed";
  const fs::path php = root() / "php-8.2";
  fs::create_directories(php);
  fs::create_directory_symlink(debian_ext, php / "ext");
  const auto compiled_in = php_compiled_modules(debian_php);
  ASSERT_FALSE(compiled_in.empty());
  auto out = render_php_ini(php, data(), {"mysqli", "pdo_mysql", "xsl", "ctype"}, {}, compiled_in);
  ASSERT_TRUE(out) << out.error();
  const auto ran = quarvo::testing::run_process(
      debian_php, {"-c", out->path.string(), "-d", "display_startup_errors=1", "-r",
                   "foreach (['mysqlnd','pdo','xml','dom','simplexml','xmlreader','xmlwriter','bcmath','calendar',"
                   "'ctype','iconv','phar','readline','tokenizer','mysqli','pdo_mysql','xsl'] as $m) "
                   "echo $m, '=', extension_loaded($m) ? 'on' : 'off', ' ';"},
      "", {{"PHP_INI_SCAN_DIR", ""}}, std::chrono::seconds(60));
  ASSERT_EQ(ran.exit_code, 0) << ran.err << ran.out;
  EXPECT_EQ(ran.err, "");
  std::string expected;
  for (const char* m : {"mysqlnd", "pdo", "xml", "dom", "simplexml", "xmlreader", "xmlwriter", "bcmath", "calendar",
                        "ctype", "iconv", "phar", "readline", "tokenizer", "mysqli", "pdo_mysql", "xsl"}) {
    const bool there = fs::exists(debian_ext / (std::string(m) + ".so")) || compiled_in.contains(m);
    expected += std::string(m) + "=" + (there ? "on" : "off") + " ";
  }
  EXPECT_EQ(ran.out, expected);
  EXPECT_NE(ran.out.find("phar=on"), std::string::npos);
}

TEST_F(ConfigTest, SettingsThatWouldAddLinesAreRefusedBeforeAnythingIsWritten) {
  const fs::path php = php_dir({});
  const std::vector<std::map<std::string, std::string>> refused = {
      {{"memory_limit", "1G\nextension=evil"}},
      {{"memory_limit", "1G\r\nx"}},
      {{"a\nsession.save_path", "x"}},
      {{"bad key", "x"}},
      {{"memory_limit", std::string("1G\0x", 4)}},
      {{"k=v", "x"}},
  };
  for (const auto& settings : refused) {
    auto out = render_php_ini(php, data(), {}, settings, {});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("PHP setting \"")) << out.error();
    EXPECT_FALSE(fs::exists(data())) << out.error();
  }
  // A blank key is skipped, a blank value written as "".
  auto out = render_php_ini(php, data(), {}, {{"  ", "x"}, {"empty", " "}, {"session.save_path", "/elsewhere"}}, {});
  ASSERT_TRUE(out) << out.error();
  const std::string text = read_text(out->path);
  EXPECT_NE(text.find("\nempty = \"\"\n"), std::string::npos);
  EXPECT_EQ(text.find("/elsewhere"), std::string::npos);
  EXPECT_EQ(text.find(" = x\n"), std::string::npos);
}

TEST_F(ConfigTest, AFolderThatCantBeCreatedWritesNothing) {
  write_text(root() / "blocked", "a file");
  auto out = render_php_ini(php_dir({}), root() / "blocked" / "svc", {}, {}, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Cannot create " + (root() / "blocked" / "svc" / "sessions").string() + ": "))
      << out.error();
}

// ---- Web-serving plan ------------------------------------------------------------------------

struct PlanCase {
  std::string name;
  std::vector<ServiceConfig> services;  // the web server is the last one
  std::string form;
  std::vector<uint16_t> ports;
  std::string body_limit;
  std::string doc_root;
  std::vector<std::string> warnings;
};

ServiceConfig with_web(ServiceConfig s, std::string upstream, std::optional<std::string> link, std::string root = "public") {
  s.web = WebSettings{std::move(root), std::move(upstream), std::move(link)};
  return s;
}
ServiceConfig with_php(ServiceConfig s, PhpSettings p) {
  s.php = std::move(p);
  return s;
}

// Plans are made in a data root: it has the folder of the PHP workers' sockets.
class WebPlanTest : public quarvo::testing::DataRootTest {};

TEST_F(WebPlanTest, Table) {
  const auto php = [](uint16_t port) { return service("php", ServiceKind::Php, "PHP", port); };
  const auto node = service("node", ServiceKind::Node, "App", 3000);
  const auto nginx = service("web", ServiceKind::Nginx, "Nginx", 8080);
  const std::string w1 =
      "Nginx forwards PHP requests, but no PHP service is linked. Add a PHP service to this environment (it links "
      "automatically) or pick one in Edit service. Until then .php requests return 502.";
  const std::string w4 =
      "Nginx forwards requests to an app, but no app service is linked. Add a Node, Python or custom service (it "
      "links automatically) or pick one in Edit service. Until then requests return 502.";
  const std::vector<PlanCase> cases = {
      {"no web record, php first", {php(9000), node, nginx}, "php", {9000}, "64m", "public",
       {"PHP service \"PHP\" runs the builtin dev server; switch it to FastCGI mode so Nginx can talk to it"}},
      {"no web record, node only", {node, nginx}, "proxy", {3000}, "", "", {}},
      {"no web record, node without port", {service("node", ServiceKind::Node, "App", std::nullopt), nginx}, "static", {}, "", "", {}},
      {"fastcgi 4 workers", {with_php(php(9000), php_record("fastcgi", 4)), with_web(nginx, "php", "php")}, "php",
       {9000, 9001, 9002, 9003}, "64m", "public", {}},
      {"fastcgi 100 workers", {with_php(php(9000), php_record("fastcgi", 100)), with_web(nginx, "php", std::nullopt)},
       "php", {}, "64m", "public", {}},
      {"fastcgi 0 workers", {with_php(php(9000), php_record("fastcgi", 0)), with_web(nginx, "php", std::nullopt)},
       "php", {9000}, "64m", "public", {}},
      {"ports capped", {with_php(php(65534), php_record("fastcgi", 3)), with_web(nginx, "php", std::nullopt)}, "php",
       {65534, 65535, 65535}, "64m", "public", {}},
      {"post_max_size 128M", {with_php(php(9000), php_record("fastcgi", 1, {}, {{"post_max_size", "128M"}})), nginx},
       "php", {9000}, "128m", "public", {}},
      {"post_max_size 2G padded", {with_php(php(9000), php_record("fastcgi", 1, {}, {{"post_max_size", " 2G "}})), nginx},
       "php", {9000}, "2g", "public", {}},
      {"post_max_size 1.5G", {with_php(php(9000), php_record("fastcgi", 1, {}, {{"post_max_size", "1.5G"}})), nginx},
       "php", {9000}, "64m", "public", {}},
      {"post_max_size 512MB", {with_php(php(9000), php_record("fastcgi", 1, {}, {{"post_max_size", "512MB"}})), nginx},
       "php", {9000}, "64m", "public", {}},
      {"post_max_size empty", {with_php(php(9000), php_record("fastcgi", 1, {}, {{"post_max_size", ""}})), nginx},
       "php", {9000}, "64m", "public", {}},
      {"php without any php service", {with_web(nginx, "php", std::nullopt)}, "static", {}, "", "public", {w1}},
      {"php link to a removed service", {php(9000), with_web(nginx, "php", "gone")}, "static", {}, "", "public", {w1}},
      {"php link to a node service", {node, with_web(nginx, "php", "node")}, "static", {}, "", "public",
       {"Upstream service \"App\" is not a PHP service with a port — serving static files only"}},
      {"php without a port", {php(0), with_web(nginx, "php", std::nullopt)}, "php", {0}, "64m", "public",
       {"PHP service \"PHP\" runs the builtin dev server; switch it to FastCGI mode so Nginx can talk to it"}},
      {"proxy to mariadb", {service("db", ServiceKind::Mysql, "DB", 3306), with_web(nginx, "proxy", "db", "")}, "proxy",
       {3306}, "", "", {}},
      {"proxy to a removed service", {node, with_web(nginx, "proxy", "gone", "")}, "static", {}, "", "", {w4}},
      {"proxy without a port", {service("node", ServiceKind::Node, "App", std::nullopt), with_web(nginx, "proxy", "node", "")},
       "static", {}, "", "", {"Upstream service \"App\" has no port — serving static files only"}},
      {"static", {php(9000), with_web(nginx, "static", std::nullopt, "site")}, "static", {}, "", "site", {}},
      {"unknown mode", {php(9000), with_web(nginx, "fcgi", std::nullopt, "site")}, "static", {}, "", "site", {}},
  };
  for (const auto& c : cases) {
    std::vector<ServiceConfig> list = c.services;
    if (list.back().kind != ServiceKind::Nginx) list.push_back(nginx);
    // A php service "without a port" is one with no port at all.
    for (auto& s : list) {
      if (s.kind == ServiceKind::Php && s.port == 0) s.port.reset();
    }
    const WebPlan plan = web_plan(list, list.back());
    const std::string form(upstream_form_name(plan.upstream));
    const std::string expected_form = c.name == "php without a port" ? "static" : c.form;
    EXPECT_EQ(form, expected_form) << c.name;
    EXPECT_EQ(plan.doc_root, c.doc_root) << c.name;
    if (c.name == "php without a port") {
      EXPECT_EQ(plan.warnings, std::vector<std::string>{
                                   "Upstream service \"PHP\" is not a PHP service with a port — serving static files only"});
      continue;
    }
    EXPECT_EQ(plan.warnings, c.warnings) << c.name;
    if (const auto* p = std::get_if<PhpUpstream>(&plan.upstream)) {
      if (c.name == "fastcgi 100 workers") {
        EXPECT_EQ(p->ports.size(), 64u);
      } else {
        EXPECT_EQ(p->ports, c.ports) << c.name;
      }
      EXPECT_EQ(p->client_max_body_size, c.body_limit) << c.name;
      // FastCGI workers are reached on their sockets, one a port; the built-in server has none.
      std::vector<std::string> sockets;
      const auto& linked = list.front();
      if (linked.php && linked.php->mode == "fastcgi") {
        const auto dir = records::service_socket_dir(linked.env_id, linked.id);
        ASSERT_TRUE(dir && *dir);
        for (size_t i = 0; i < p->ports.size(); ++i) sockets.push_back(php_worker_socket(**dir, i).string());
        EXPECT_EQ(sockets.back(), (**dir / ("php-" + std::to_string(p->ports.size() - 1) + ".sock")).string());
      }
      EXPECT_EQ(p->sockets, sockets) << c.name;
    }
    if (const auto* p = std::get_if<ProxyUpstream>(&plan.upstream)) {
      EXPECT_EQ(p->port, c.ports.at(0)) << c.name;
    }
  }
}

TEST(WebPlan, ApacheWording) {
  auto apache = service("web", ServiceKind::Apache, "Apache", 8080);
  apache.web = WebSettings{"public", "php", std::nullopt};
  const WebPlan plan = web_plan_for_server({apache}, apache);
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_TRUE(plan.warnings[0].starts_with("Apache forwards PHP requests")) << plan.warnings[0];
  EXPECT_TRUE(plan.warnings[0].ends_with(".php requests return 503.")) << plan.warnings[0];
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("x", "", "y"), "x");
}

TEST(WebPlan, ResolveDocRoot) {
  const fs::path project = "/p/site";
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"public", project / "public"}, {"/public/", project / "public"}, {"\\public\\", project / "public"},
      {"", project},                  {"/", project},                   {".", project},
      {" web\\app ", project / "web/app"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_doc_root(project, in), out) << in;
}

// ---- nginx.conf ----------------------------------------------------------------------------

class NginxConfTest : public ConfigTest {
 protected:
  fs::path package(bool optional_files) {
    const fs::path dir = root() / "nginx";
    write_text(dir / "conf" / "mime.types", "types {}\n");
    write_text(dir / "conf" / "fastcgi_params", "# params\n");
    if (optional_files) {
      for (const char* f : {"fastcgi.conf", "scgi_params", "uwsgi_params"}) write_text(dir / "conf" / f, "#\n");
    }
    return dir;
  }
  NginxConfInput input(WebPlan plan) {
    NginxConfInput in;
    in.port = 8080;
    in.domain = "shop.localhost";
    in.site_file = root() / "project" / ".quarvo" / "nginx" / "site.conf";
    in.plan = std::move(plan);
    in.nginx_dir = package(true);
    in.base_dir = root() / "data" / "web";
    return in;
  }
};

TEST_F(NginxConfTest, GoldenFiles) {
  struct Case {
    std::string golden;
    Upstream upstream;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"nginx-php.conf", PhpUpstream{{9000, 9001, 9002, 9003}, "128m", {}}, false},
      {"nginx-proxy.conf", ProxyUpstream{3000}, false},
      {"nginx-static.conf", StaticUpstream{}, false},
      {"nginx-tls.conf", PhpUpstream{{9000}, "64m", {}}, true},
  };
  for (const auto& c : cases) {
    WebPlan plan;
    plan.upstream = c.upstream;
    auto in = input(plan);
    if (c.tls) in.tls = TlsInfo{root() / "certs" / "shop.localhost.pem", root() / "certs" / "shop.localhost-key.pem", 8443, 9443};
    auto out = write_nginx_conf(in);
    ASSERT_TRUE(out) << out.error();
    expect_golden(c.golden, read_text(*out), root());
    for (const char* f : {"mime.types", "fastcgi_params", "fastcgi.conf", "scgi_params", "uwsgi_params"}) {
      EXPECT_TRUE(fs::exists(in.base_dir / "conf" / f)) << f;
    }
    for (const char* d : {"logs", "temp/client_body", "temp/proxy", "temp/fastcgi", "temp/uwsgi", "temp/scgi"}) {
      EXPECT_TRUE(fs::is_directory(in.base_dir / d)) << d;
    }
  }
}

// Workers on local sockets: the php upstream passes to each socket, and to no port.
TEST_F(NginxConfTest, WorkersOnSocketsArePassedToThere) {
  WebPlan plan;
  plan.upstream = PhpUpstream{{9000, 9001}, "64m", {"/run/q/a1/php-0.sock", "/run/q/a1/php-1.sock"}};
  const auto out = write_nginx_conf(input(plan));
  ASSERT_TRUE(out) << out.error();
  const std::string text = read_text(*out);
  EXPECT_NE(text.find("    upstream php {\n"
                      "        least_conn;\n"
                      "        server unix:/run/q/a1/php-0.sock;\n"
                      "        server unix:/run/q/a1/php-1.sock;\n"
                      "    }\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("127.0.0.1:900"), std::string::npos) << text;
}

TEST_F(NginxConfTest, PackageFilesAndNames) {
  auto in = input({});
  fs::remove_all(in.nginx_dir);
  in.nginx_dir = package(false);
  in.domain = "  ";
  auto out = write_nginx_conf(in);
  ASSERT_TRUE(out) << out.error();
  const std::string text = read_text(*out);
  EXPECT_NE(text.find("        server_name localhost 127.0.0.1 [::1];\n"), std::string::npos);
  EXPECT_NE(text.find("        listen 127.0.0.1:8080;\n        server_name"), std::string::npos);
  EXPECT_FALSE(fs::exists(in.base_dir / "conf" / "fastcgi.conf"));

  // What the server wrote is kept when the file is written again.
  write_text(in.base_dir / "logs" / "error.log", "kept");
  ASSERT_TRUE(write_nginx_conf(in));
  EXPECT_EQ(read_text(in.base_dir / "logs" / "error.log"), "kept");

  fs::remove(in.nginx_dir / "conf" / "mime.types");
  in.base_dir = root() / "fresh";
  out = write_nginx_conf(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "mime.types missing from the Nginx package (" + (in.nginx_dir / "conf").string() + ")");
  EXPECT_FALSE(fs::exists(in.base_dir / "conf" / "fastcgi_params"));
}

TEST_F(NginxConfTest, PathsAreQuotedAndLineBreaksRefused) {
  EXPECT_EQ(quote_conf_path("C:\\a \"b\"\\c"), "\"C:/a \\\"b\\\"/c\"");
  auto in = input({});
  in.site_file = root() / "my \"site\"" / "site.conf";
  auto out = write_nginx_conf(in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(read_text(*out).find("include \"" + root().string() + "/my \\\"site\\\"/site.conf\";"), std::string::npos);

  in.site_file = root() / "line\nbreak" / "site.conf";
  out = write_nginx_conf(in);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("The path ")) << out.error();
}

// What every copy ends with: the headers that say where a request came from, as Quarvo knows it
// (a parameter named after a header hides the client's header of that name; an empty one with
// if_not_empty passes none at all).
const std::string kWhereFrom =
    "\n"
    "# Where the request came from, as Quarvo knows it (nginx.conf's maps), never as a client says.\n"
    "fastcgi_param  HTTP_X_FORWARDED_FOR    $quarvo_forwarded_for;\n"
    "fastcgi_param  HTTP_X_FORWARDED_HOST   $quarvo_forwarded_host;\n"
    "fastcgi_param  HTTP_X_FORWARDED_PROTO  $quarvo_scheme;\n"
    "fastcgi_param  HTTP_X_FORWARDED_PORT   $quarvo_server_port;\n"
    "fastcgi_param  HTTP_X_REAL_IP          \"\" if_not_empty;\n"
    "fastcgi_param  HTTP_FORWARDED          \"\" if_not_empty;\n";

// Debian's fastcgi_params sets HTTP_HOST to $host, which drops the port: PHP then builds its
// absolute addresses on port 80. And HTTPS, REQUEST_SCHEME and SERVER_PORT say what Nginx itself
// sees, which behind the proxy's HTTPS is plain HTTP on its own port. The copies set what the
// client used instead, and never pass a client's own word on where it came from.
TEST(NginxFastCgiParams, TheClientsHostSchemeAndPortReachPhp) {
  const std::string ours = "fastcgi_param  HTTP_HOST          $quarvo_http_host;";
  struct Case {
    const char* what;
    std::string package, copy;
  } cases[] = {
      {"Debian's line", "fastcgi_param  REQUEST_URI $request_uri;\nfastcgi_param  HTTP_HOST        $host;\n",
       "fastcgi_param  REQUEST_URI $request_uri;\n" + ours + "\n"},
      {"indented, a tab, a flag, a comment", "\tfastcgi_param\tHTTP_HOST $http_host if_not_empty; # raw\n",
       "\t" + ours + "\n"},
      {"CR LF line ends and no final line feed", "a;\r\nfastcgi_param HTTP_HOST $host;\r\nb;",
       "a;\r\n" + ours + "\r\nb;\n"},
      {"the last line without a line feed", "fastcgi_param HTTP_HOST $host;", ours + "\n"},
      {"upstream's file has none: Nginx passes the Host header itself",
       "fastcgi_param  SERVER_NAME        $server_name;\n", "fastcgi_param  SERVER_NAME        $server_name;\n"},
      {"other names that start alike, and comments, stay",
       "fastcgi_param  HTTP_HOSTNAME x;\n# fastcgi_param HTTP_HOST $host;\nfastcgi_paramHTTP_HOST y;\n"
       "fastcgi_param  HTTPS_X y;\n",
       "fastcgi_param  HTTP_HOSTNAME x;\n# fastcgi_param HTTP_HOST $host;\nfastcgi_paramHTTP_HOST y;\n"
       "fastcgi_param  HTTPS_X y;\n"},
      {"the scheme and the port, as Debian's file has them",
       "fastcgi_param  REQUEST_SCHEME     $scheme;\nfastcgi_param  HTTPS              $https if_not_empty;\n"
       "fastcgi_param  SERVER_ADDR        $server_addr;\n  fastcgi_param  SERVER_PORT        $server_port;\n",
       "fastcgi_param  REQUEST_SCHEME     $quarvo_scheme;\nfastcgi_param  HTTPS              $quarvo_https if_not_empty;\n"
       "fastcgi_param  SERVER_ADDR        $server_addr;\n  fastcgi_param  SERVER_PORT        $quarvo_server_port;\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pass_client_params(c.package), c.copy + kWhereFrom) << c.what;
}

TEST_F(NginxConfTest, TheFastCgiCopiesPassTheHostWithItsPort) {
  auto in = input({});
  write_text(in.nginx_dir / "conf" / "fastcgi_params", "fastcgi_param  HTTP_HOST        $host;\n");
  write_text(in.nginx_dir / "conf" / "fastcgi.conf", "fastcgi_param HTTP_HOST $host;\n");
  write_text(in.nginx_dir / "conf" / "scgi_params", "scgi_param HTTP_HOST $host;\n");
  auto out = write_nginx_conf(in);
  ASSERT_TRUE(out) << out.error();
  const std::string ours = "fastcgi_param  HTTP_HOST          $quarvo_http_host;\n";
  EXPECT_EQ(read_text(in.base_dir / "conf" / "fastcgi_params"), ours + kWhereFrom);
  EXPECT_EQ(read_text(in.base_dir / "conf" / "fastcgi.conf"), ours + kWhereFrom);
  EXPECT_EQ(read_text(in.base_dir / "conf" / "scgi_params"), "scgi_param HTTP_HOST $host;\n");
  // The package's own files are left as they were.
  EXPECT_EQ(read_text(in.nginx_dir / "conf" / "fastcgi_params"), "fastcgi_param  HTTP_HOST        $host;\n");
}

// ---- httpd.conf ----------------------------------------------------------------------------

class HttpdConfTest : public ConfigTest {
 protected:
  fs::path package() {
    const fs::path dir = root() / "apache";
    write_text(dir / "modules" / "mod_proxy.so", "");
    write_text(dir / "modules" / "mod_mpm_event.so", "");
    write_text(dir / "conf" / "mime.types", "");
    return dir;
  }
  HttpdConfInput input(Upstream upstream) {
    HttpdConfInput in;
    in.port = 8081;
    in.domain = "shop.localhost";
    in.doc_root = root() / "project" / "public";
    in.site_file = root() / "project" / ".quarvo" / "apache" / "site.conf";
    in.plan.upstream = std::move(upstream);
    in.server_root = package();
    in.base_dir = root() / "data" / "web";
    in.build.has_mpm = true;  // as a Windows build: everything loaded from modules/
    return in;
  }
};

TEST_F(HttpdConfTest, GoldenFiles) {
  auto in = input(PhpUpstream{{9000, 9001}, "64m", {}});
  auto out = write_httpd_conf(in);
  ASSERT_TRUE(out) << out.error();
  expect_golden("httpd-php.conf", read_text(*out), root());

  in = input(ProxyUpstream{5173});
  in.tls = TlsInfo{root() / "certs" / "shop.localhost.pem", root() / "certs" / "shop.localhost-key.pem", 8444, 9443};
  out = write_httpd_conf(in);
  ASSERT_TRUE(out) << out.error();
  expect_golden("httpd-proxy-tls.conf", read_text(*out), root());
}

// Workers on local sockets: each a member of the php balancer in mod_proxy_fcgi's socket form.
TEST_F(HttpdConfTest, WorkersOnSocketsAreMembersOfThePhpBalancer) {
  const auto out = write_httpd_conf(input(PhpUpstream{{9000, 9001}, "64m", {"/run/q/a1/php-0.sock", "/run/q/a1/php-1.sock"}}));
  ASSERT_TRUE(out) << out.error();
  const std::string text = read_text(*out);
  EXPECT_NE(text.find("<Proxy \"balancer://php/\">\n"
                      "    BalancerMember \"unix:/run/q/a1/php-0.sock|fcgi://php-0\" timeout=300\n"
                      "    BalancerMember \"unix:/run/q/a1/php-1.sock|fcgi://php-1\" timeout=300\n"
                      "    ProxySet lbmethod=bybusyness\n"
                      "</Proxy>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("127.0.0.1:900"), std::string::npos) << text;
}

TEST_F(HttpdConfTest, ModulesOfThisBuild) {
  const ApacheBuild debian = parse_compiled_modules(
      "Compiled in modules:\n  core.c\n  mod_so.c\n  mod_watchdog.c\n  http_core.c\n  mod_log_config.c\n"
      "  mod_logio.c\n  mod_version.c\n  mod_unixd.c\n");
  EXPECT_FALSE(debian.has_mpm);
  EXPECT_EQ(debian.modules.count("log_config"), 1u);
  EXPECT_EQ(parse_compiled_modules("  core.c\n  mpm_winnt.c\n").mpm, "winnt");
  EXPECT_EQ(parse_compiled_modules("  prefork.c\r\n").mpm, "prefork");
  EXPECT_EQ(parse_compiled_modules("  mod_mpm_event.c\n").mpm, "event");
  EXPECT_TRUE(parse_compiled_modules("  prefork.c\r\n").has_mpm);

  auto in = input(StaticUpstream{});
  in.build = debian;
  auto out = write_httpd_conf(in);
  ASSERT_TRUE(out) << out.error();
  const std::string text = read_text(*out);
  EXPECT_EQ(text.find("mod_log_config.so"), std::string::npos);
  EXPECT_NE(text.find("\n\nLoadModule mpm_event_module modules/mod_mpm_event.so\nLoadModule authz_core_module"),
            std::string::npos);
  EXPECT_NE(text.find("    ServerName shop.localhost\n"), std::string::npos);
  in.domain = " ";
  out = write_httpd_conf(in);
  EXPECT_NE(read_text(*out).find("    ServerName localhost\n"), std::string::npos);
}

// Worker numbers that the MPM which runs takes without a warning: the threaded ones want
// MaxRequestWorkers a multiple of ThreadsPerChild, prefork has no threads.
TEST_F(HttpdConfTest, WorkerNumbersFitTheMpm) {
  struct Case {
    std::string compiled_in;             // `httpd -l`
    std::vector<std::string> shipped;    // MPM modules in modules/
    std::string lines;                   // between KeepAliveTimeout and AcceptFilter
  };
  const std::vector<Case> cases = {
      {"  core.c\n  mpm_winnt.c\n", {}, "ThreadsPerChild 64\n"},
      {"  core.c\n", {"event", "prefork"}, "ThreadsPerChild 64\nMaxRequestWorkers 384\n"},
      {"  core.c\n", {"worker"}, "ThreadsPerChild 64\nMaxRequestWorkers 384\n"},
      {"  core.c\n", {"prefork"}, ""},
      {"  core.c\n  prefork.c\n", {"event"}, ""},
      {"  core.c\n  event.c\n", {}, "ThreadsPerChild 64\nMaxRequestWorkers 384\n"},
  };
  for (const auto& c : cases) {
    auto in = input(StaticUpstream{});
    fs::remove(in.server_root / "modules" / "mod_mpm_event.so");
    for (const auto& mpm : c.shipped) write_text(in.server_root / "modules" / ("mod_mpm_" + mpm + ".so"), "");
    in.build = parse_compiled_modules(c.compiled_in);
    const auto out = write_httpd_conf(in);
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(read_text(*out).find("KeepAliveTimeout 5\n" + c.lines + "AcceptFilter http none\n"), std::string::npos)
        << c.compiled_in << read_text(*out);
    for (const auto& mpm : c.shipped) fs::remove(in.server_root / "modules" / ("mod_mpm_" + mpm + ".so"));
  }
}

TEST_F(HttpdConfTest, PackageChecksAndRefusals) {
  auto in = input(StaticUpstream{});
  fs::remove(in.server_root / "modules" / "mod_proxy.so");
  fs::remove(in.server_root / "conf" / "mime.types");
  auto out = write_httpd_conf(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), in.server_root.string() + " doesn't look like an Apache install (modules/mod_proxy.so is missing)");
  write_text(in.server_root / "modules" / "mod_proxy.so", "");
  out = write_httpd_conf(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "conf/mime.types missing from the Apache package (" + in.server_root.string() + ")");

}

// Apache expands only "${...}" and a double quote ends its quoted value: the folder it serves may
// hold a plain dollar sign, and a refusal names the part that holds the rest and where to change it.
TEST_F(HttpdConfTest, DocumentRootsApacheWouldMisread) {
  const std::string in_project =
      "\" holds a double quote, \"${\" or a control character, which Apache would read as more than a folder "
      "name. Move the project to a folder without them and create its environment there.";
  const std::string in_doc_root =
      " holds a double quote, \"${\" or a control character, which Apache would read as more than a folder "
      "name. Change it in Edit service.";
  struct Case {
    std::string project;   // the project folder's name
    std::string doc_root;  // the service's docRoot
    std::string error;     // empty: written
  };
  const std::vector<Case> cases = {
      {"cost$5", "public", ""},
      {"project", "pub$lic", ""},
      {"cost$5", "$web", ""},
      {"a${HOME}b", "public", "The project folder \"" + (root() / "a${HOME}b").string() + in_project},
      {"my\"site", "public", "The project folder \"" + (root() / "my\"site").string() + in_project},
      {"line\nbreak", "public", "The project folder \"" + (root() / "line break").string() + in_project},
      {"project", "${HOME}", "The document root \"${HOME}\"" + in_doc_root},
      {"project", "pub\"lic", "The document root \"pub\"lic\"" + in_doc_root},
      {"cost$5", "web/${x}", "The document root \"web/${x}\"" + in_doc_root},
  };
  for (const auto& c : cases) {
    auto in = input(StaticUpstream{});
    in.project_dir = root() / c.project;
    in.plan.doc_root = c.doc_root;
    in.doc_root = resolve_doc_root(in.project_dir, c.doc_root);
    const auto out = write_httpd_conf(in);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.project << " " << c.doc_root << ": " << out.error();
      EXPECT_NE(read_text(*out).find("Define QUARVO_DOCROOT " + quote_conf_path(in.doc_root) + "\n"),
                std::string::npos);
    } else {
      ASSERT_FALSE(out) << c.project << " " << c.doc_root;
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

TEST(HttpdArgs, ServerRootAndExtra) {
  EXPECT_EQ(httpd_args("/d/conf/httpd.conf", "/pkg/apache/bin/httpd", std::string("-t")),
            (std::vector<std::string>{"-f", "/d/conf/httpd.conf", "-d", "/pkg/apache", "-t"}));
  EXPECT_EQ(httpd_args("/d/httpd.conf", "/httpd", std::nullopt),
            (std::vector<std::string>{"-f", "/d/httpd.conf", "-d", ""}));
}

TEST(ExplainApacheFailure, Table) {
  const std::string runtime =
      "Apache needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which isn't installed. Install it from "
      "https://aka.ms/vs/17/release/vc_redist.x64.exe and start Apache again.";
  const std::vector<fs::path> sites = {"C:/Data/x/config-test-7-1/site.conf"};
  struct Case {
    std::string output;
    std::optional<int32_t> code;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"", -1073741515, runtime},
      {"error: VCRUNTIME140.dll was not found", 1, runtime},
      {"Syntax OK\n", 0, ""},
      {"AH00526: Syntax error on line 3 of c:\\data\\X\\config-test-7-1\\SITE.CONF:\r\nInvalid command 'Bogus'\r\n\r\n",
       1, "AH00526: Syntax error on line 3 of .quarvo/apache/site.conf:\nInvalid command 'Bogus'"},
      {"  two  \n\n  lines \n", std::nullopt, "two\nlines"},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_apache_failure(c.output, c.code, sites), c.result) << c.output;
  EXPECT_EQ(explain_apache_failure("a site.conf b", 1, {fs::path()}), "a site.conf b");
}

// ---- Project files -------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultSiteTexts) {
  for (const char* form : {"php", "proxy", "static"}) {
    expect_golden(std::string("nginx-site-") + form + ".conf", nginx_default_site("Shop \"Dev\"", "public", form), root());
    expect_golden(std::string("apache-site-") + form + ".conf", apache_default_site("Shop \"Dev\"", form), root());
  }
  EXPECT_EQ(kPhpOverridesText.size(), 545u);
  expect_golden("overrides.ini", std::string(kPhpOverridesText), root());

  const std::vector<std::pair<std::string, std::string>> roots = {
      {"public", "root public;"},   {"/public/", "root public;"}, {"\\public\\", "root public;"},
      {"", "root ./;"},             {".", "root ./;"},            {"my site", "root \"my site\";"},
      {"a\"b", "root \"a\\\"b\";"}, {"web\\app", "root web/app;"}, {"a;b", "root \"a;b\";"},
  };
  for (const auto& [doc_root, line] : roots) {
    const std::string text = nginx_default_site("x", doc_root, "static");
    EXPECT_NE(text.find("\n\n" + line + "\nindex"), std::string::npos) << doc_root;
  }
  // A line break in the name would end the comment.
  const std::string text = nginx_default_site("evil\nlisten 80;", "public", "static");
  EXPECT_NE(text.find("for \"evil listen 80;\""), std::string::npos);
  EXPECT_EQ(text.find("\nlisten 80;"), std::string::npos);
}

TEST_F(ConfigTest, ProjectFilesAreWrittenOnceAndNeverReplaced) {
  Environment env;
  env.id = "env";
  env.name = "Shop";
  env.path = (root() / "project").string();
  auto web = service("web", ServiceKind::Nginx, "Nginx", 8080);
  web.web = WebSettings{"public", "php", std::nullopt};
  env.services = {web, service("node", ServiceKind::Node, "Node", 3000)};

  EXPECT_FALSE(project_config_path(env.path, ServiceKind::Node));
  auto path = ensure_project_config_file(env, env.services[1]);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "This service has no project config file");

  // No PHP service behind "php": the static site.
  path = ensure_project_config_file(env, web);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, root() / "project" / ".quarvo" / "nginx" / "site.conf");
  EXPECT_EQ(read_text(*path), nginx_default_site("Shop", "public", "static"));

  write_text(*path, "");
  ASSERT_TRUE(ensure_project_config_file(env, web));
  EXPECT_EQ(read_text(*path), "");

  auto php = service("php", ServiceKind::Php, "PHP", 9000);
  const fs::path php_folder = php_dir({});
  auto ini = prepare_php_ini(env, php, php_folder, data(), {});
  ASSERT_TRUE(ini) << ini.error();
  EXPECT_EQ(read_text(root() / "project" / ".quarvo" / "php" / "overrides.ini"), kPhpOverridesText);
  EXPECT_EQ(ini->path, data() / "php.ini");

  // Nginx's root line would read a dollar sign as a variable; Apache's site file names no folder.
  fs::remove(root() / "project" / ".quarvo" / "nginx" / "site.conf");
  auto bad = service("web2", ServiceKind::Nginx, "Nginx", 8081);
  bad.web = WebSettings{"cost$5", "static", std::nullopt};
  path = ensure_project_config_file(env, bad);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("The document root \"cost$5\"")) << path.error();
  auto apache = service("web3", ServiceKind::Apache, "Apache", 8082);
  apache.web = WebSettings{"cost$5", "static", std::nullopt};
  path = ensure_project_config_file(env, apache);
  ASSERT_TRUE(path) << path.error();
}

}  // namespace
}  // namespace quarvo::config
