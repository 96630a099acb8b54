// The system's own builds as packages: what the search finds in a tree of the test's own (Debian's
// paths under a root, then PATH), the catalogue entries made of them, their install as a folder of
// links, and the package a service is given on this platform. Programs are small shell scripts.
#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "packages/catalog.hpp"
#include "packages/install_repair.hpp"
#include "packages/installer.hpp"
#include "packages/local.hpp"
#include "packages/package_files.hpp"
#include "packages/releases.hpp"
#include "packages/removal.hpp"
#include "packages/system.hpp"
#include "packages_fixture.hpp"
#include "platform/process.hpp"
#include "platform/system_packages.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;
using platform::PackageLink;
using platform::SystemBuild;
using quarvo::testing::read_text;
using quarvo::testing::ScopedEnv;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

template <class T>
T wait(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

// A program that prints `out` whatever it is asked.
void program(const fs::path& p, std::string_view out = "") {
  fs::create_directories(p.parent_path());
  write_text(p, "#!/bin/sh\nprintf '%s\\n' '" + std::string(out) + "'\n");
  fs::permissions(p, fs::perms::owner_all);
}

void folder(const fs::path& p) { fs::create_directories(p); }

std::vector<std::string> stems(const std::vector<SystemBuild>& builds) {
  std::vector<std::string> out;
  for (const auto& b : builds) out.push_back(b.id_stem);
  return out;
}

const SystemBuild* build_of(const std::vector<SystemBuild>& builds, std::string_view stem) {
  for (const auto& b : builds) {
    if (b.id_stem == stem) return &b;
  }
  return nullptr;
}

class SystemSearchTest : public ::testing::Test {
 protected:
  SystemSearchTest() { platform::init_process_management(); }
  fs::path sys(std::string_view path) const { return root_.path() / fs::path(std::string(path)).relative_path(); }
  std::vector<SystemBuild> find(const std::string& path_text = "") {
    return platform::find_system_builds({root_.path(), path_text, {}});
  }
  TempDir root_;
  TempDir elsewhere_;
};

TEST_F(SystemSearchTest, DebiansPathsGiveEveryKindItsPackageLayout) {
  program(sys("/usr/bin/node"));
  program(sys("/usr/bin/npm"));
  program(sys("/usr/bin/php8.2"), "8.2\n" + sys("/usr/lib/php/20220829").string());
  program(sys("/usr/bin/php-cgi8.2"));
  folder(sys("/usr/lib/php/20220829"));
  program(sys("/usr/bin/php8.3"), "8.3\n/nowhere");  // an extension folder that isn't there is left out
  program(sys("/usr/bin/python3.11"));
  program(sys("/usr/bin/python3.11-config"));  // not a python of a series
  program(sys("/usr/sbin/mariadbd"));
  fs::create_symlink("mariadbd", sys("/usr/sbin/mysqld"));
  program(sys("/usr/bin/mariadb-install-db"));
  program(sys("/usr/bin/mariadb"));
  program(sys("/usr/lib/postgresql/15/bin/postgres"));
  program(sys("/usr/lib/postgresql/16/bin/postgres"));
  folder(sys("/usr/lib/postgresql/17/bin"));  // a folder without its server
  program(sys("/usr/bin/redis-server"));
  program(sys("/usr/sbin/nginx"));
  write_text(sys("/etc/nginx/mime.types"), "types {}");
  write_text(sys("/etc/nginx/fastcgi_params"), "");
  program(sys("/usr/sbin/apache2"));
  folder(sys("/usr/lib/apache2/modules"));
  write_text(sys("/etc/mime.types"), "");

  const auto builds = find();
  EXPECT_EQ(stems(builds), (std::vector<std::string>{"node", "php-8.3", "php-8.2", "python-3.11", "mariadb",
                                                     "postgres-16", "postgres-15", "redis", "nginx", "apache"}));
  struct Case {
    std::string stem;
    std::string bin_path;
    std::vector<PackageLink> layout;
  };
  const std::vector<Case> cases = {
      {"node", "node", {{"node", sys("/usr/bin/node")}, {"npm", sys("/usr/bin/npm")}}},
      {"php-8.2",
       "php",
       {{"php", sys("/usr/bin/php8.2")}, {"php-cgi", sys("/usr/bin/php-cgi8.2")}, {"ext", sys("/usr/lib/php/20220829")}}},
      {"php-8.3", "php", {{"php", sys("/usr/bin/php8.3")}}},
      {"python-3.11", "python", {{"python", sys("/usr/bin/python3.11")}}},
      {"mariadb",
       "bin/mariadbd",
       {{"bin/mariadbd", sys("/usr/sbin/mariadbd")},
        {"bin/mariadb-install-db", sys("/usr/bin/mariadb-install-db")},
        {"bin/mariadb", sys("/usr/bin/mariadb")}}},
      {"postgres-15", "bin/postgres", {{"bin", sys("/usr/lib/postgresql/15/bin")}}},
      {"redis", "redis-server", {{"redis-server", sys("/usr/bin/redis-server")}}},
      {"nginx",
       "nginx",
       {{"nginx", sys("/usr/sbin/nginx")},
        {"conf/mime.types", sys("/etc/nginx/mime.types")},
        {"conf/fastcgi_params", sys("/etc/nginx/fastcgi_params")}}},
      {"apache",
       "bin/apache2",
       {{"bin/apache2", sys("/usr/sbin/apache2")},
        {"modules", sys("/usr/lib/apache2/modules")},
        {"conf/mime.types", sys("/etc/mime.types")}}},
  };
  for (const auto& c : cases) {
    const SystemBuild* b = build_of(builds, c.stem);
    ASSERT_NE(b, nullptr) << c.stem;
    EXPECT_EQ(b->bin_path, c.bin_path) << c.stem;
    EXPECT_EQ(b->layout, c.layout) << c.stem;
  }
  EXPECT_EQ(build_of(builds, "mariadb")->program, sys("/usr/sbin/mariadbd"));
}

TEST_F(SystemSearchTest, PathAddsWhatTheSystemsOwnPathsLackAndNothingTwice) {
  program(sys("/usr/bin/php8.2"), "8.2\n");
  const fs::path bin = elsewhere_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(sys("/usr/bin/php8.2"), bin / "php");  // the same PHP again
  program(elsewhere_ / "opt/php/php", "8.4\n");               // another series
  program(elsewhere_ / "opt/php/php-cgi");
  program(elsewhere_ / "opt/pg/postgres", "postgres (PostgreSQL) 17.2");
  program(bin / "python3", "Python 3.12.1");
  program(bin / "mysqld");  // MySQL's own server, no link to MariaDB's
  program(bin / "caddy");
  program(bin / "mongod");
  const std::string path = bin.string() + ":" + (elsewhere_ / "opt/php").string() + ":" + (elsewhere_ / "opt/pg").string();

  const auto builds = find(path);
  EXPECT_EQ(stems(builds),
            (std::vector<std::string>{"php-8.2", "python-3.12", "mysql", "postgres-17", "mongodb", "caddy"}));
  // The second PHP on PATH is hidden behind the first: PATH gives each kind one program.
  const auto with_first_php = find((elsewhere_ / "opt/php").string() + ":" + path);
  ASSERT_NE(build_of(with_first_php, "php-8.4"), nullptr);
  EXPECT_EQ(build_of(with_first_php, "php-8.4")->layout,
            (std::vector<PackageLink>{{"php", elsewhere_ / "opt/php/php"}, {"php-cgi", elsewhere_ / "opt/php/php-cgi"}}));
  EXPECT_EQ(build_of(builds, "postgres-17")->layout, (std::vector<PackageLink>{{"bin", elsewhere_ / "opt/pg"}}));
  EXPECT_EQ(build_of(builds, "mysql")->bin_path, "bin/mysqld");
  EXPECT_EQ(build_of(builds, "mongodb")->layout, (std::vector<PackageLink>{{"bin/mongod", bin / "mongod"}}));
  for (const auto& b : builds) EXPECT_EQ(b.from_path, b.id_stem != "php-8.2") << b.id_stem;
}

TEST_F(SystemSearchTest, AnEmptySystemHasNoBuildsAndEveryKindSaysHowToGetIt) {
  EXPECT_TRUE(find().empty());
  std::vector<std::string> kinds;
  for (const auto& k : platform::system_kinds()) {
    kinds.push_back(k.kind);
    EXPECT_FALSE(k.how_to_get.empty()) << k.kind;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"node", "php", "python", "mysql", "postgres", "redis", "mongodb", "caddy",
                                             "nginx", "apache"}));
}

// The catalogue of the platform Quarvo runs on, with builds the test makes.
class SystemCatalogTest : public testing::PackagesTest {
 protected:
  SystemCatalogTest() { platform::init_process_management(); }
  ~SystemCatalogTest() override { testing::set_system_builds(std::nullopt); }

  SystemBuild build(std::string kind, std::string stem, std::string name, std::string version, std::string bin_path) {
    const fs::path folder = programs_ / stem;
    const fs::path p = folder / "program";
    program(p, name + " " + version);
    return {std::move(kind), std::move(stem), std::move(name), p, bin_path, {{bin_path, p}, {"lib", folder}}};
  }
  static const CatalogEntry* find_entry(const std::vector<CatalogEntry>& list, std::string_view id) {
    for (const auto& e : list) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  ScopedEnv this_platform_{"QUARVO_CATALOG_PLATFORM", std::nullopt};
  TempDir programs_;
};

TEST_F(SystemCatalogTest, EveryBuildIsAnEntryAfterTheBuiltInsAndEveryKindLackingOneSaysHowToGetIt) {
  testing::set_system_builds({{build("php", "php-8.2", "PHP", "8.2.36", "php"),
                      build("mysql", "mariadb", "MariaDB", "10.11.19", "bin/mariadbd")}});
  const auto list = list_catalog();
  const CatalogEntry* php = find_entry(list, "php-8.2-system");
  ASSERT_NE(php, nullptr);
  EXPECT_EQ(php->kind, ServiceKind::Php);
  EXPECT_EQ(php->version, "8.2.36");
  EXPECT_EQ(php->description, "PHP 8.2.36 from the system, " + (programs_ / "php-8.2/program").string());
  EXPECT_EQ(php->source, "system");
  EXPECT_EQ(php->download_url, "");
  EXPECT_EQ(php->bin_path, "php");
  EXPECT_FALSE(system_build_missing(*php));
  const CatalogEntry* db = find_entry(list, "mariadb-system");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->default_port, 3306);
  EXPECT_TRUE(db->is_server);

  const CatalogEntry* redis = find_entry(list, "redis-system");
  ASSERT_NE(redis, nullptr);
  EXPECT_TRUE(system_build_missing(*redis));
  EXPECT_EQ(redis->description, "Not on this system: sudo apt install redis-server");
  EXPECT_EQ(find_entry(list, "php-system"), nullptr) << "a kind with a build has no entry saying how to get one";

  const auto here = current_catalog_platform();
  size_t last_builtin = 0;
  size_t first_system = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].platform, here.platform) << list[i].id;
    if (list[i].source == "builtin") last_builtin = i;
    if (list[i].source == "system") first_system = std::min(first_system, i);
  }
  EXPECT_LT(last_builtin, first_system);
  EXPECT_EQ(find_entry(list, "php-8.3"), nullptr) << "no Windows build is offered here";
}

TEST_F(SystemCatalogTest, ABuildFoundThroughPathSaysSo) {
  SystemBuild own = build("php", "php-8.2", "PHP", "8.2.36", "php");
  SystemBuild path = build("php", "php-8.4", "PHP", "8.4.1", "php");
  path.from_path = true;
  testing::set_system_builds({{own, path}});
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->description, "PHP 8.2.36 from the system, " + own.program.string());
  EXPECT_EQ(find_catalog_entry("php-8.4-system")->description, "PHP 8.4.1 from PATH, " + path.program.string());
}

// A build that was installed and is no longer offered under its id: the service that uses it is
// told what became of its program, as the program reports itself now.
TEST_F(SystemCatalogTest, AnInstalledBuildWhoseProgramMovedOnOrWentIsToldSo) {
  struct Case {
    std::string what;
    std::string now;  // what the program prints now; empty: the program is gone
    bool listed;      // the search lists the program (as the build of its new series)
    std::string text;
  };
  const fs::path p = programs_ / "php-8.2" / "program";
  const std::vector<Case> cases = {
      {"another series", "PHP 8.3.2", true,
       "Package php-8.2-system's program " + p.string() + " is PHP 8.3.2 now, which is package php-8.3-system. "
       "Install php-8.3-system from Packages and switch the service to it from its row on the Services tab."},
      {"no longer listed", "PHP 8.2.40", false,
       "Package php-8.2-system's program " + p.string() + " reports PHP 8.2.40 now, and Quarvo doesn't offer it any "
       "more. Switch the service to another PHP from its row on the Services tab."},
      {"gone", "", false,
       "Package php-8.2-system is no longer on this system: " + p.string() + " is gone. Install another PHP from "
       "Packages."},
  };
  for (const auto& c : cases) {
    SystemBuild php = build("php", "php-8.2", "PHP", "8.2.36", "php");
    testing::set_system_builds({{php}});
    ASSERT_TRUE(wait(install_package("php-8.2-system"))) << c.what;
    if (c.now.empty()) {
      fs::remove(php.program);
    } else {
      program(php.program.string() + ".next", c.now);
      fs::rename(php.program.string() + ".next", php.program);
    }
    SystemBuild moved = php;
    moved.id_stem = "php-8.3";
    testing::set_system_builds(c.listed ? std::vector<SystemBuild>{moved} : std::vector<SystemBuild>{});
    EXPECT_EQ(package_missing_text("php-8.2-system", ServiceKind::Php), c.text) << c.what;
    EXPECT_FALSE(package_bin_path("php-8.2-system")) << c.what;
    ASSERT_TRUE(wait(packages_uninstall("php-8.2-system"))) << c.what;
  }
}

TEST_F(SystemCatalogTest, AnUpdatedProgramChangesTheVersionAndKeepsTheId) {
  SystemBuild php = build("php", "php-8.2", "PHP", "8.2.36", "php");
  testing::set_system_builds({{php}});
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->version, "8.2.36");
  // A system update replaces the program.
  const fs::path next = programs_ / "next";
  program(next, "PHP 8.2.400");
  fs::rename(next, php.program);
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->version, "8.2.400");
}

// A busy machine can keep a program from answering in time. The queries of a while after that
// don't each wait for it again, but a later one asks anew rather than keep "unknown" for as
// long as the file stays the same; a version once known is kept.
TEST_F(SystemCatalogTest, AProgramThatGaveNoVersionIsAskedAgainAfterAWhile) {
  SystemBuild php = build("php", "php-8.2", "PHP", "8.2.36", "php");
  const fs::path said = programs_ / "said";
  const fs::path asked = programs_ / "asked";
  write_text(php.program, "#!/bin/sh\necho >> '" + asked.string() + "'\ncat '" + said.string() + "' 2>/dev/null\n");
  fs::permissions(php.program, fs::perms::owner_all);
  const auto times_asked = [&] {
    const std::string text = fs::exists(asked) ? read_text(asked) : std::string();
    return std::count(text.begin(), text.end(), '\n');
  };
  testing::set_system_builds({{php}});
  testing::set_unknown_version_retry(std::chrono::hours(1));
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->version, "unknown");
  const size_t first = times_asked();
  write_text(said, "PHP 8.2.36\n");
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->version, "unknown");
  EXPECT_EQ(times_asked(), first);

  testing::set_unknown_version_retry(std::chrono::milliseconds(0));
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->version, "8.2.36");
  fs::remove(said);
  EXPECT_EQ(find_catalog_entry("php-8.2-system")->version, "8.2.36");
  testing::set_unknown_version_retry(std::chrono::seconds(30));
}

TEST_F(SystemCatalogTest, InstallLinksTheBuildAndUninstallRemovesOnlyTheLinks) {
  const SystemBuild php = build("php", "php-8.2", "PHP", "8.2.36", "php");
  testing::set_system_builds({{php}});
  const auto row = wait(install_package("php-8.2-system"));
  ASSERT_TRUE(row) << row.error();
  const fs::path dir = root() / "packages" / "php-8.2-system";
  EXPECT_EQ(row->dir, dir.string());
  EXPECT_EQ(row->version, "8.2.36");
  EXPECT_EQ(fs::read_symlink(dir / "php"), php.program);
  EXPECT_EQ(fs::read_symlink(dir / "lib"), programs_ / "php-8.2");
  EXPECT_EQ(package_bin_path("php-8.2-system"), dir / "php");
  EXPECT_EQ(installed_for_kind(ServiceKind::Php).front().entry.id, "php-8.2-system");

  // Installing again replaces the folder of links; nothing is left beside it.
  ASSERT_TRUE(wait(install_package("php-8.2-system")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "packages")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"php-8.2-system"});

  ASSERT_TRUE(wait(packages_uninstall("php-8.2-system")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(read_text(php.program), "#!/bin/sh\nprintf '%s\\n' 'PHP 8.2.36'\n");
  EXPECT_TRUE(fs::is_directory(programs_ / "php-8.2"));
  EXPECT_EQ(load_installed().size(), 0u);
  EXPECT_EQ(wait(packages_remove("php-8.2-system")).error(),
            "The system's own packages can't be removed. Uninstall it instead.");
}

// A kill after the folder of links took its place and before installed.json got its row leaves
// the registry as it was before the install: the install never answered, and the next start
// takes it back whole and says so.
TEST_F(SystemCatalogTest, AFolderOfLinksThatNoRowNamesIsTakenBackAtTheNextStart) {
  const SystemBuild php = build("php", "php-8.2", "PHP", "8.2.36", "php");
  const SystemBuild db = build("mysql", "mariadb", "MariaDB", "10.11.6", "bin/mariadbd");
  testing::set_system_builds({{php, db}});
  const auto killed_before_its_row = [&] {
    ASSERT_TRUE(wait(install_package("php-8.2-system")));
    auto rows = load_installed();
    std::erase_if(rows, [](const InstalledPackage& r) { return r.catalog_id == "php-8.2-system"; });
    ASSERT_TRUE(save_installed(rows));
  };
  ASSERT_TRUE(wait(install_package("mariadb-system")));
  killed_before_its_row();
  // A folder with a system build's name that holds a file of its own is no install's: it stays.
  write_text(root() / "packages" / "redis-system" / "notes.txt", "mine");

  ::testing::internal::CaptureStderr();
  repair_interrupted_installs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvo] interrupted installs: removed the package folder of php-8.2-system, whose install ended "
            "before it was recorded\n");
  EXPECT_FALSE(fs::exists(root() / "packages" / "php-8.2-system"));
  EXPECT_TRUE(fs::exists(php.program)) << "only the links went";
  EXPECT_TRUE(fs::exists(programs_ / "php-8.2"));
  EXPECT_EQ(fs::read_symlink(root() / "packages" / "mariadb-system" / "bin/mariadbd"), db.program);
  EXPECT_EQ(read_text(root() / "packages" / "redis-system" / "notes.txt"), "mine");
  EXPECT_EQ(installed_for_kind(ServiceKind::Mysql).size(), 1u);

  // A registry that can't be read can't tell: the folder waits.
  killed_before_its_row();
  write_text(installed_file(), "[{");
  ::testing::internal::CaptureStderr();
  repair_interrupted_installs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_symlink(root() / "packages" / "php-8.2-system" / "php"));
}

// A folder added by hand whose program is one the catalogue lists already (the system's own, or
// another folder's through a link) gives no second row: the listed entry answers, installed.
// Another file is another build, however alike. Steps on one data root, in order.
TEST_F(SystemCatalogTest, AFolderOfAListedProgramAnswersItsEntry) {
  const SystemBuild python = build("python", "python-3.11", "Python", "3.11.2", "python");
  testing::set_system_builds({{python}});
  TempDir folders;
  const auto link_to = [&](std::string_view name, const fs::path& target) {
    fs::create_directories(folders / name);
    fs::create_symlink(target, folders / name / "python");
    return (folders / name).string();
  };
  const auto copy_of = [&](std::string_view name, const fs::path& from) {
    fs::create_directories(folders / name);
    fs::copy_file(from, folders / name / "python");
    return (folders / name).string();
  };
  struct Step {
    std::string what;
    std::function<std::string()> folder;
    ServiceKind kind;
    std::string id;
    std::string source;
    size_t user_entries;  // in catalog.custom.json
    size_t installed;
  };
  const Step steps[] = {
      {"the system's program, not installed yet", [&] { return link_to("a", python.program); }, ServiceKind::Python,
       "python-3.11-system", "system", 0, 1},
      {"the system's program again, installed", [&] { return link_to("b", python.program); }, ServiceKind::Python,
       "python-3.11-system", "system", 0, 1},
      {"a copy: another build of the same version", [&] { return copy_of("c", python.program); }, ServiceKind::Python,
       "python-3.11.2", "local", 1, 2},
      {"a link to that copy from another folder", [&] { return link_to("d", folders / "c/python"); },
       ServiceKind::Python, "python-3.11.2", "local", 1, 2},
      {"a custom package is the user's to name", [&] { return (folders / "a").string(); }, ServiceKind::Custom,
       "custom-3.11.2", "local", 2, 3},
  };
  for (const auto& step : steps) {
    std::optional<std::string> bin;
    if (step.kind == ServiceKind::Custom) bin = "python";
    const auto added = wait(add_local_package({step.kind, step.folder(), std::nullopt, std::nullopt, bin}));
    ASSERT_TRUE(added) << step.what << ": " << added.error();
    EXPECT_EQ(added->id, step.id) << step.what;
    EXPECT_EQ(added->source, step.source) << step.what;
    EXPECT_EQ(load_custom_catalog().size(), step.user_entries) << step.what;
    EXPECT_EQ(load_installed().size(), step.installed) << step.what;
    EXPECT_TRUE(find_installed(step.id)) << step.what;
  }
  EXPECT_EQ(fs::read_symlink(root() / "packages/python-3.11-system/python"), python.program);
}

TEST_F(SystemCatalogTest, AKindTheSystemLacksAnswersHowToGetItAndWritesNothing) {
  testing::set_system_builds({{}});
  const auto refused = wait(install_package("redis-system"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not on this system: sudo apt install redis-server");
  EXPECT_FALSE(fs::exists(root() / "packages"));
  EXPECT_FALSE(fs::exists(installed_file()));
}

TEST_F(SystemCatalogTest, AServiceIsGivenAnInstalledPackageFirstThenTheSystemsThenAnyOther) {
  testing::set_system_builds({{build("node", "node", "Node.js", "20.20.2", "node")}});
  EXPECT_EQ(preferred_package(ServiceKind::Node)->id, "node-system") << "before the downloads of node-22 and node-20";
  EXPECT_EQ(preferred_package(ServiceKind::Redis)->id, "redis-system");
  EXPECT_FALSE(preferred_package(ServiceKind::Custom));

  ASSERT_TRUE(wait(install_package("node-system")));
  write_text(root() / "packages/node-18/bin/node", "");
  auto rows = load_installed();
  rows.push_back({"node-18", "18.20.4", (root() / "packages/node-18").string(), "2026-01-01T00:00:00.000Z"});
  ASSERT_TRUE(save_installed(rows));
  EXPECT_EQ(preferred_package(ServiceKind::Node)->id, "node-system") << "the newest installed";
}

// A service on another platform's package is told where to go on this one: the installed package
// of its kind, else the one to install, else how to get one. An id that no catalogue lists, or
// one this platform offers, is only not installed.
TEST_F(SystemCatalogTest, AServiceOnAPackageThisPlatformDoesntOfferIsToldWhereToGo) {
  testing::set_system_builds({{build("php", "php-8.2", "PHP", "8.2.36", "php")}});
  const std::string not_installed = " isn't installed. Install it from Packages.";
  struct Case {
    std::string id;
    ServiceKind kind;
    std::string text;
  };
  const auto expect_texts = [](const std::vector<Case>& cases, std::string_view where) {
    for (const auto& c : cases) EXPECT_EQ(package_missing_text(c.id, c.kind), c.text) << c.id << ", " << where;
  };
  expect_texts(
      {
          {"php-8.3", ServiceKind::Php,
           "Package php-8.3 doesn't run on this system. Install PHP 8.2.36 (php-8.2-system) from Packages, then "
           "switch the service to it from its row on the Services tab."},
          {"redis-5", ServiceKind::Redis,
           "Package redis-5 doesn't run on this system, and it has no Redis yet. Not on this system: sudo apt "
           "install redis-server"},
          {"php-8.2-system", ServiceKind::Php, "Package php-8.2-system" + not_installed},
          {"node-22", ServiceKind::Node, "Package node-22" + not_installed},
          {"php-7.4", ServiceKind::Php, "Package php-7.4" + not_installed},
          {"", ServiceKind::Php, "Package " + not_installed},
      },
      "nothing installed");

  ASSERT_TRUE(wait(install_package("php-8.2-system")));
  expect_texts(
      {
          {"php-8.3", ServiceKind::Php,
           "Package php-8.3 doesn't run on this system. Switch the service to PHP 8.2.36 (php-8.2-system) from its "
           "row on the Services tab."},
          {"php-8.1-system", ServiceKind::Php,
           "Package php-8.1-system doesn't run on this system. Switch the service to PHP 8.2.36 (php-8.2-system) "
           "from its row on the Services tab."},
          {"php-7.4", ServiceKind::Php, "Package php-7.4" + not_installed},
      },
      "the system's PHP installed");

  // The product's own catalogue: a system build's id is another machine's, a version it never
  // listed is only not installed.
  const ScopedEnv windows("QUARVO_CATALOG_PLATFORM", "win32/x64");
  expect_texts(
      {
          {"php-8.2-system", ServiceKind::Php,
           "Package php-8.2-system doesn't run on this system. Install PHP 8.3.12 (php-8.3) from Packages, then "
           "switch the service to it from its row on the Services tab."},
          {"php-7.4", ServiceKind::Php, "Package php-7.4" + not_installed},
          {"php-8.3", ServiceKind::Php, "Package php-8.3" + not_installed},
          {"caddy-2", ServiceKind::Caddy, "Package caddy-2" + not_installed},
      },
      "Windows");
}

// A user's entry is listed by the catalogue of the platform it was made for alone, a local
// folder's too; the others' ids are known as another platform's.
TEST_F(SystemCatalogTest, AUsersEntryIsListedOnItsOwnPlatformAlone) {
  testing::set_system_builds({{}});
  CatalogEntry windows_local = entry("php-local", ServiceKind::Php, "8.2.1");
  windows_local.source = "local";
  windows_local.download_url = "";
  CatalogEntry windows_download = entry("php-url", ServiceKind::Php, "8.3.1");
  CatalogEntry linux_local = entry("node-here", ServiceKind::Node, "20.1.0");
  linux_local.source = "local";
  linux_local.platform = "linux";
  linux_local.arch = std::string(platform::catalog_platform().arch);
  ASSERT_TRUE(save_custom_packages({windows_local, windows_download, linux_local}));
  EXPECT_EQ(find_catalog_entry("php-local"), std::nullopt);
  EXPECT_EQ(find_catalog_entry("php-url"), std::nullopt);
  EXPECT_NE(find_catalog_entry("node-here"), std::nullopt);
  auto elsewhere = other_platform_ids();
  EXPECT_NE(std::find(elsewhere.begin(), elsewhere.end(), "php-local"), elsewhere.end());
  EXPECT_NE(std::find(elsewhere.begin(), elsewhere.end(), "php-8.3"), elsewhere.end()) << "a Windows built-in";
  EXPECT_EQ(std::find(elsewhere.begin(), elsewhere.end(), "node-here"), elsewhere.end());

  const ScopedEnv windows("QUARVO_CATALOG_PLATFORM", "win32/x64");
  EXPECT_NE(find_catalog_entry("php-local"), std::nullopt);
  EXPECT_NE(find_catalog_entry("php-url"), std::nullopt);
  EXPECT_EQ(find_catalog_entry("node-here"), std::nullopt);
  elsewhere = other_platform_ids();
  EXPECT_NE(std::find(elsewhere.begin(), elsewhere.end(), "node-here"), elsewhere.end());
  EXPECT_EQ(std::find(elsewhere.begin(), elsewhere.end(), "php-8.3"), elsewhere.end());
}

TEST_F(SystemCatalogTest, OnlyReleasesOfBuildsThatRunHereCanBeBrowsed) {
  testing::set_system_builds({{}});
  EXPECT_EQ(release_browsable(ServiceKind::Php).error(),
            "The PHP releases Quarvo can list are Windows builds, which don't run here. Add this system's own PHP "
            "from Packages instead.");
  EXPECT_TRUE(release_browsable(ServiceKind::Phpmyadmin));
  EXPECT_TRUE(release_browsable(ServiceKind::Mailpit));
  const ScopedEnv windows("QUARVO_CATALOG_PLATFORM", "win32/x64");
  EXPECT_TRUE(release_browsable(ServiceKind::Php));
  EXPECT_EQ(find_catalog_entry("php-8.2-system"), std::nullopt) << "no system builds in another platform's catalogue";
}

}  // namespace
}  // namespace quarvo::packages
