// New services: kinds from catalogue ids, defaults, upstreams and ports.
#include <regex>

#include <gtest/gtest.h>

#include "packages/package_files.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "store/service_defaults.hpp"
#include "test_support.hpp"

namespace quarvo::store {

using records::Environment;
using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using records::StringMap;
using records::WebSettings;
using records::envs_path;
using records::write_envs_json;

namespace {

class ServiceDefaultsTest : public quarvo::testing::DataRootTest {
 protected:
  ~ServiceDefaultsTest() override { release_ports(reserved_ports_snapshot()); }

  static ServiceConfig service(std::string id, ServiceKind kind) {
    ServiceConfig s;
    s.id = std::move(id);
    s.kind = kind;
    return s;
  }
};

TEST_F(ServiceDefaultsTest, KindOfCatalogId) {
  packages::CatalogEntry mine;
  mine.id = "myphp-1";
  mine.kind = ServiceKind::Php;
  mine.name = "My PHP";
  mine.version = "1";
  mine.platform = "win32";
  mine.arch = "x64";
  mine.archive = "zip";
  mine.bin_path = "php.exe";
  mine.source = "local";
  ASSERT_TRUE(packages::save_custom_packages({mine}));

  const std::pair<const char*, ServiceKind> cases[] = {
      {"nginx-1.30", ServiceKind::Nginx},    // a built-in entry
      {"myphp-1", ServiceKind::Php},         // a user's entry
      {"mariadb-99", ServiceKind::Mysql},    {"httpd-2.4", ServiceKind::Apache},
      {"php", ServiceKind::Php},             {"mailpit-x", ServiceKind::Mailpit},
      {"phpmyadmin", ServiceKind::Phpmyadmin}, {"redis-7", ServiceKind::Redis},
      {"nodejs-20", ServiceKind::Custom},    {"PHP-8", ServiceKind::Custom},
      {"", ServiceKind::Custom},             {"-php", ServiceKind::Custom},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(kind_of_catalog_id(id), kind) << id;
}

TEST_F(ServiceDefaultsTest, NewServices) {
  const ServiceConfig php = new_service("env-1", "php-8.3", "php", true, std::nullopt, std::nullopt, {{"A", "1"}});
  EXPECT_TRUE(std::regex_match(php.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(php.env_id, "env-1");
  EXPECT_EQ(php.kind, ServiceKind::Php);
  EXPECT_TRUE(php.auto_start);
  EXPECT_EQ(php.env, (StringMap{{"A", "1"}}));
  EXPECT_FALSE(php.port);
  EXPECT_FALSE(php.web);
  ASSERT_TRUE(php.php);
  EXPECT_EQ(php.php->mode, "builtin");
  EXPECT_EQ(php.php->workers, 4);
  EXPECT_EQ(php.php->extensions,
            (std::vector<std::string>{"openssl", "curl", "mbstring", "fileinfo", "intl", "gd", "zip", "pdo_mysql",
                                      "pdo_pgsql", "pdo_sqlite", "sodium", "opcache"}));
  EXPECT_EQ(php.php->ini, (StringMap{{"memory_limit", "256M"},
                                     {"upload_max_filesize", "64M"},
                                     {"post_max_size", "64M"},
                                     {"max_execution_time", "60"},
                                     {"display_errors", "On"}}));

  const ServiceConfig web = new_service("env-1", "nginx-1.30", "web", false, "nginx", std::vector<std::string>{}, {});
  EXPECT_EQ(web.kind, ServiceKind::Nginx);
  EXPECT_FALSE(web.php);
  EXPECT_EQ(web.command, "nginx");
  EXPECT_EQ(web.args, std::vector<std::string>{});
  EXPECT_NE(web.id, php.id);
}

TEST_F(ServiceDefaultsTest, DefaultWebSettings) {
  const auto dir = root() / "project";
  std::filesystem::create_directories(dir);
  const auto php = service("p", ServiceKind::Php);
  const auto node = service("n", ServiceKind::Node);
  const auto custom = service("c", ServiceKind::Custom);
  const auto caddy = service("y", ServiceKind::Caddy);
  const auto nginx = service("w", ServiceKind::Nginx);
  EXPECT_EQ(default_web_settings({}, dir.string()), (WebSettings{"", "static", std::nullopt}));
  EXPECT_EQ(default_web_settings({nginx, node, php}, dir.string()).upstream, "php");
  EXPECT_EQ(default_web_settings({custom}, dir.string()).upstream, "proxy");
  EXPECT_EQ(default_web_settings({caddy, nginx}, dir.string()).upstream, "static");
  quarvo::testing::write_text(dir / "public", "a file, not a folder");
  EXPECT_EQ(default_web_settings({}, dir.string()).doc_root, "");
  std::filesystem::remove(dir / "public");
  std::filesystem::create_directories(root() / "elsewhere");
  std::filesystem::create_directory_symlink(root() / "elsewhere", dir / "public");
  EXPECT_EQ(default_web_settings({}, dir.string()).doc_root, "public");
}

TEST_F(ServiceDefaultsTest, PickUpstreamService) {
  const std::vector<ServiceConfig> services = {service("caddy", ServiceKind::Caddy), service("php1", ServiceKind::Php),
                                               service("node", ServiceKind::Node), service("py", ServiceKind::Python),
                                               service("php2", ServiceKind::Php)};
  struct Case {
    std::string upstream;
    std::optional<std::string> before;
    std::vector<ServiceConfig> services;
    std::optional<std::string> after;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"proxy", "py", services, "py", std::nullopt},
      {"proxy", "caddy", services, "node", std::nullopt},
      {"proxy", std::nullopt, {service("caddy", ServiceKind::Caddy)}, std::nullopt, std::nullopt},
      {"php", "php2", services, "php2", "php2"},
      {"php", "node", services, "php1", "php1"},
      {"php", "gone", {service("node", ServiceKind::Node)}, std::nullopt, std::nullopt},
      {"static", "php1", services, std::nullopt, std::nullopt},
      {"other", "node", services, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    WebSettings web{"public", c.upstream, c.before};
    EXPECT_EQ(pick_upstream_service(web, c.services), c.answer) << c.upstream << " " << c.before.value_or("-");
    EXPECT_EQ(web.upstream_service_id, c.after) << c.upstream << " " << c.before.value_or("-");
    EXPECT_EQ(web.doc_root, "public");
  }
}

TEST_F(ServiceDefaultsTest, UseFastcgiKeepsTheRest) {
  auto php = service("php", ServiceKind::Php);
  php.port = 8001;
  php.php = PhpSettings{"builtin", 7, {"gd"}, {{"memory_limit", "1G"}}};
  use_fastcgi(php);
  EXPECT_EQ(php.php, (PhpSettings{"fastcgi", 7, {"gd"}, {{"memory_limit", "1G"}}}));
  EXPECT_EQ(php.port, 8001);

  auto bare = service("bare", ServiceKind::Php);
  use_fastcgi(bare);
  PhpSettings expected = default_php_settings();
  expected.mode = "fastcgi";
  EXPECT_EQ(bare.php, expected);
}

TEST_F(ServiceDefaultsTest, AssignServicePortSearchesFromTheKindsBase) {
  struct Case {
    const char* catalog_id;
    std::optional<PhpSettings> php;
    uint16_t count;
    uint16_t base;
  };
  const Case cases[] = {
      {"php-8.3", PhpSettings{"fastcgi", 4, {}, {}}, 4, 9000},
      {"php-8.3", PhpSettings{"fastcgi", 0, {}, {}}, 1, 9000},
      {"php-8.3", PhpSettings{"builtin", 4, {}, {}}, 1, 3000},  // no default port in the catalogue
      {"nginx-1.30", std::nullopt, 1, 8000},                     // neither
      {"apache-2.4", std::nullopt, 1, 8000},
      {"redis-5", std::nullopt, 1, 6379},
      {"node-22", std::nullopt, 1, 3000},
      {"unknown-1", std::nullopt, 1, 3000},
  };
  for (const auto& c : cases) {
    ServiceConfig s = new_service("env-1", c.catalog_id, "s", false, std::nullopt, std::nullopt, {});
    if (c.php) s.php = c.php;
    const auto ports = assign_service_port(s);
    ASSERT_TRUE(s.port) << c.catalog_id;
    // The first free run from the base: other programs here may hold its first ports.
    EXPECT_GE(*s.port, c.base) << c.catalog_id;
    EXPECT_LT(*s.port, c.base + 100) << c.catalog_id;
    std::vector<uint16_t> run;
    for (uint16_t i = 0; i < c.count; ++i) run.push_back(static_cast<uint16_t>(*s.port + i));
    EXPECT_EQ(ports, run) << c.catalog_id;
    EXPECT_EQ(reserved_ports_snapshot(), run) << c.catalog_id;
    release_ports(ports);
  }
}

TEST_F(ServiceDefaultsTest, FastcgiRunsForAServiceThatHasNone) {
  const uint16_t base = allocate_ports(std::nullopt, 12, 30000);
  std::vector<uint16_t> block;
  for (uint16_t i = 0; i < 12; ++i) block.push_back(static_cast<uint16_t>(base + i));
  release_ports(block);

  auto fastcgi = service("fcgi", ServiceKind::Php);
  fastcgi.port = base;
  fastcgi.php = PhpSettings{"fastcgi", 4, {}, {}};
  auto builtin = service("dev", ServiceKind::Php);
  builtin.port = static_cast<uint16_t>(base + 6);
  builtin.php = PhpSettings{"builtin", 3, {}, {}};
  Environment env{"env-1", "Shop", "shop", "/srv", "shop.localhost", std::nullopt, {}, {fastcgi, builtin},
                  "t", std::nullopt, std::nullopt};
  ASSERT_TRUE(write_envs_json(envs_path(), {env}));

  // Its own recorded run is free to the service itself.
  EXPECT_EQ(allocate_fastcgi_ports(fastcgi, 4), (std::vector<uint16_t>{block.begin(), block.begin() + 4}));
  release_ports(reserved_ports_snapshot());

  EXPECT_FALSE(ensure_fastcgi_ports(env.services, "nobody"));
  EXPECT_FALSE(ensure_fastcgi_ports(env.services, "fcgi"));
  const auto run = ensure_fastcgi_ports(env.services, "dev");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->service_id, "dev");
  EXPECT_EQ(run->port, base + 6);
  EXPECT_EQ(run->ports, (std::vector<uint16_t>{block.begin() + 6, block.begin() + 9}));
  EXPECT_EQ(env.services[1].php->mode, "builtin");  // the caller switches it
}

}  // namespace
}  // namespace quarvo::store
