// The executable search, local folders as packages, uninstall and removal, and the PHP extension
// list, over folders the tests build (stand-in programs are small shell scripts).
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "packages/catalog.hpp"
#include "packages/exec_search.hpp"
#include "packages/local.hpp"
#include "packages/mailpit_hooks.hpp"
#include "packages/package_files.hpp"
#include "packages/php_extensions.hpp"
#include "packages/removal.hpp"
#include "records/env_file.hpp"
#include "packages_fixture.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

template <class T>
T wait(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

void touch(const fs::path& p) { write_text(p, "x"); }

// A program that prints `out` on standard output and `err` on standard error, and records its
// arguments beside itself.
void program(const fs::path& p, std::string_view out, std::string_view err = "") {
  fs::create_directories(p.parent_path());
  write_text(p, "#!/bin/sh\necho \"$@\" > \"$0.args\"\nprintf '%s' '" + std::string(out) + "'\nprintf '%s' '" +
                    std::string(err) + "' >&2\n");
  fs::permissions(p, fs::perms::owner_all);
}

struct RecordingMailpit final : MailpitFollowUps {
  void restart_mailpit_if_added(std::string_view id) override {
    std::lock_guard lock(m);
    calls.push_back("restart " + std::string(id));
  }
  void stop_mailpit_if_from_package(std::string_view id) override {
    std::lock_guard lock(m);
    calls.push_back("stop " + std::string(id));
  }
  std::mutex m;
  std::vector<std::string> calls;
};

class LocalTest : public testing::PackagesTest {
 protected:
  LocalTest() {
    platform::init_process_management();
    install_mailpit_follow_ups(&mailpit_);
  }
  ~LocalTest() override { install_mailpit_follow_ups(nullptr); }

  Result<CatalogEntry> add(ServiceKind kind, std::string dir, std::optional<std::string> bin = std::nullopt,
                           std::optional<std::string> version = std::nullopt,
                           std::optional<std::string> name = std::nullopt) {
    return wait(add_local_package({kind, std::move(dir), std::move(name), std::move(version), std::move(bin)}));
  }
  fs::path folder(std::string_view name) const { return dir_.path() / name; }

  TempDir dir_;
  RecordingMailpit mailpit_;
};

TEST(ExecutableSearch, BreadthFirstByteOrderWithoutFollowingLinks) {
  TempDir d;
  touch(d / "a/PHP");
  touch(d / "a/b/php");
  EXPECT_EQ(find_executable(d.path(), "php", 2), d / "a/PHP");  // shallower wins, listed form kept
  EXPECT_EQ(find_executable(d.path(), "php", 0), std::nullopt);  // level 0 only
  touch(d / "B/php");
  EXPECT_EQ(find_executable(d.path(), "php", 1), d / "B/php");  // "B" sorts before "a"

  TempDir e;
  fs::create_directories(e / "php/inner");
  touch(e / "php/inner/x");
  EXPECT_EQ(find_executable(e.path(), "php", 3), std::nullopt);  // a folder is no match
  fs::create_directories(e / "real");
  touch(e / "real/tool");
  fs::create_directory_symlink(e / "real", e / "link");
  EXPECT_EQ(find_executable(e.path(), "link", 0), e / "link");  // a link is a candidate
  fs::remove_all(e / "real");
  touch(e / "other/tool");
  EXPECT_EQ(find_executable(e.path(), "tool", 1), e / "other/tool");  // never through "link"
  // Unicode lower-casing, not only A to Z.
  touch(e / "other/\u00c9T\u00c9");
  EXPECT_EQ(find_executable(e.path(), "\u00e9t\u00e9", 1), e / "other/\u00c9T\u00c9");
}

TEST(ExecutableSearch, PathTexts) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"bin/mariadbd.exe", "mariadbd.exe"}, {"index.php", "index.php"}, {"..", ".."},
      {"a\\b\\c.exe", "c.exe"}, {"bin/", "bin"}, {"", ""}};
  for (const auto& [in, out] : names) EXPECT_EQ(bin_file_name(in), out) << in;
  EXPECT_EQ(relative_path_string("/x/pkg", "/x/pkg"), "");
  EXPECT_EQ(relative_path_string("/x/pkg/a/b/c.exe", "/x/pkg/"), "a/b/c.exe");
  EXPECT_EQ(relative_path_string("/x/other/c.exe", "/x/pkg"), std::nullopt);
  EXPECT_EQ(relative_path_string("/x/Pkg/c", "/x/pkg"), std::nullopt);
}

TEST_F(LocalTest, RegistersAFolderWithItsProbedVersion) {
  program(folder("node/node"), "v22.9.0\n");
  auto e = add(ServiceKind::Node, "  " + folder("node").string() + "/ ");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, "node-22.9.0");
  EXPECT_EQ(e->version, "22.9.0");
  EXPECT_EQ(e->name, "Node.js");
  EXPECT_EQ(e->description, "Node.js 22.9.0 (local folder)");
  EXPECT_EQ(e->bin_path, "node.exe");
  EXPECT_EQ(e->source, "local");
  EXPECT_EQ(read_text(folder("node/node.args")), "--version\n");
  EXPECT_EQ(load_custom_catalog(), std::vector<CatalogEntry>{*e});
  const auto rows = load_installed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dir, folder("node").string() + "/");  // trimmed, otherwise as typed
  EXPECT_EQ(package_bin_path(e->id), folder("node/node"));

  // The same folder again: the same entry, nothing written; another kind: a second entry.
  const auto before = read_text(custom_file());
  auto again = add(ServiceKind::Node, folder("node").string(), std::nullopt, "1.0", "Other");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(read_text(custom_file()), before);
  auto other = add(ServiceKind::Custom, folder("node").string(), "node", "1.0");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->id, "custom-1.0");
  EXPECT_EQ(mailpit_.calls, (std::vector<std::string>{}));
}

TEST_F(LocalTest, ExecutablesAreFoundInPlaceThenWithinTwoLevels) {
  struct Case {
    ServiceKind kind;
    std::vector<std::string> files;
    std::optional<std::string> bin;
    std::string expected;
  };
  const Case cases[] = {
      {ServiceKind::Mysql, {"bin/mysqld"}, std::nullopt, "bin/mysqld.exe"},
      {ServiceKind::Mysql, {"bin/mariadbd", "bin/mysqld"}, std::nullopt, "bin/mariadbd.exe"},
      {ServiceKind::Mysql, {"mariadb-11/sub/mariadbd"}, std::nullopt, "mariadb-11/sub/mariadbd"},
      {ServiceKind::Php, {"bin/php"}, ".\\bin\\php.exe", "bin/php.exe"},
      {ServiceKind::Php, {"x/y/php"}, "bin/php.exe", "x/y/php"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = folder("case" + std::to_string(n++));
    for (const auto& f : c.files) program(dir / f, "1.2.3");
    auto e = add(c.kind, dir.string(), c.bin);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->bin_path, c.expected) << dir;
  }
  // An absolute binPath inside the folder is stored relative to it.
  program(folder("abs/bin/tool"), "2.0");
  auto e = add(ServiceKind::Custom, folder("abs").string(), folder("abs/bin/tool").string());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->bin_path, "bin/tool");
}

TEST_F(LocalTest, Refusals) {
  fs::create_directories(folder("empty"));
  touch(folder("file"));
  const std::string empty = folder("empty").string();
  struct Case {
    ServiceKind kind;
    std::string dir;
    std::optional<std::string> bin;
    std::string error;
  };
  const Case cases[] = {
      {ServiceKind::Php, "  ", std::nullopt, "Folder not found: "},
      {ServiceKind::Php, folder("missing").string(), std::nullopt, "Folder not found: " + folder("missing").string()},
      {ServiceKind::Php, folder("file").string(), std::nullopt, "Folder not found: " + folder("file").string()},
      {ServiceKind::Php, empty, std::nullopt, "Couldn't find php in " + empty + "."},
      {ServiceKind::Mysql, empty, std::nullopt, "Couldn't find mariadbd in " + empty + "."},
      {ServiceKind::Custom, empty, std::nullopt, "Pick the executable for a custom package."},
      {ServiceKind::Custom, empty, "  ", "Pick the executable for a custom package."},
      {ServiceKind::Php, empty, "../php.exe", "\"../php.exe\" must be a path relative to the package folder."},
      {ServiceKind::Php, empty, "./", "\"\" must be a path relative to the package folder."},
      {ServiceKind::Php, empty, "C:/php.exe", "C:/php.exe isn't inside " + empty + "."},
      {ServiceKind::Php, empty, "/usr/bin/php", "/usr/bin/php isn't inside " + empty + "."},
      // A NUL would cut the text short where the file system reads it: another place than shown.
      {ServiceKind::Php, empty + std::string(1, '\0') + "/../elsewhere", std::nullopt,
       "The path contains a NUL character, which no file or folder name can hold."},
      {ServiceKind::Php, empty, "php" + std::string(1, '\0') + ".exe",
       "The path contains a NUL character, which no file or folder name can hold."},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.kind, c.dir, c.bin), fail(c.error)) << c.dir;
  EXPECT_FALSE(fs::exists(custom_file()));
  EXPECT_FALSE(fs::exists(installed_file()));
}

// Each kind's program is asked the way it answers; a program that refuses one way is asked the
// next, and "unknown" stays only when none gives a version.
TEST_F(LocalTest, VersionsAreAskedAsEachKindsProgramAnswers) {
  struct Case {
    ServiceKind kind;
    std::string bin;
    std::string answers;  // the one argument the program prints its version for, on standard error
    std::string printed;
    std::string version;
    std::string tried;
  };
  const Case cases[] = {
      {ServiceKind::Nginx, "nginx", "-v", "nginx version: nginx/1.30.5", "1.30.5", "-v\n"},
      {ServiceKind::Apache, "bin/httpd", "-v", "Server version: Apache/2.4.66 (Unix)", "2.4.66", "-v\n"},
      {ServiceKind::Caddy, "caddy", "version", "v2.10.0 h1:abc=", "2.10.0", "version\n"},
      {ServiceKind::Mailpit, "mailpit", "--version", "mailpit v1.27.4 compiled with go1.24", "1.27.4", "version\n--version\n"},
      {ServiceKind::Caddy, "caddy", "none", "", "unknown", "version\n--version\n"},
      {ServiceKind::Php, "php", "--version", "PHP 8.4.1 (cli)", "8.4.1", "--version\n"},
      {ServiceKind::Mysql, "bin/mariadbd", "--version", "mariadbd  Ver 11.4.5-MariaDB", "11.4.5", "--version\n"},
      {ServiceKind::Nginx, "nginx", "--version", "nginx version: nginx/1.30.5", "unknown", "-v\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = folder("k" + std::to_string(n++));
    const fs::path bin = dir / c.bin;
    fs::create_directories(bin.parent_path());
    // Like nginx: the version for one argument, a refusal for any other.
    write_text(bin, "#!/bin/sh\necho \"$@\" >> \"$0.args\"\nif [ \"$1\" = '" + c.answers + "' ]; then printf '%s' '" +
                        c.printed + "' >&2; else echo \"invalid option: $1\" >&2; exit 1; fi\n");
    fs::permissions(bin, fs::perms::owner_all);
    auto e = add(c.kind, dir.string());
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->version, c.version) << c.bin << " answering " << c.answers;
    EXPECT_EQ(read_text(fs::path(bin.string() + ".args")), c.tried) << c.bin << " answering " << c.answers;
  }
}

TEST_F(LocalTest, Versions) {
  struct Case {
    std::string bin;
    std::string out;
    std::string err;
    std::optional<std::string> given;
    std::string version;
    std::string args;
  };
  const Case cases[] = {
      {"bin/httpd", "Server version: Apache/2.4.66 (Unix)", "", std::nullopt, "2.4.66", "-v\n"},
      {"HTTPD", "Apache/2.4.1", "", std::nullopt, "2.4.1", "-v\n"},
      {"tool", "", "tool 3.1 on stderr", std::nullopt, "3.1", "--version\n"},
      {"tool", "out 1.2.3", "err 9.9.9", std::nullopt, "1.2.3", "--version\n"},
      {"tool", "v 10.2.3.4", "", std::nullopt, "10.2.3", "--version\n"},
      {"tool", "no version here 7", "", std::nullopt, "unknown", "--version\n"},
      {"tool", "1.0", "", "  5.5 custom ", "5.5 custom", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = folder("v" + std::to_string(n++));
    program(dir / c.bin, c.out, c.err);
    auto e = add(ServiceKind::Custom, dir.string(), c.bin, c.given);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->version, c.version) << c.bin << " " << c.out;
    if (c.args.empty()) {
      EXPECT_FALSE(fs::exists(dir / (c.bin + ".args")));
    } else {
      EXPECT_EQ(read_text(dir / (c.bin + ".args")), c.args);
    }
  }
  // A program that never ends is given up.
  write_text(folder("hang/tool"), "#!/bin/sh\nsleep 30\n");
  fs::permissions(folder("hang/tool"), fs::perms::owner_all);
  EXPECT_EQ(probe_package_version(ServiceKind::Custom, folder("hang/tool"), std::chrono::milliseconds(200)), "unknown");
  EXPECT_EQ(probe_package_version(ServiceKind::Custom, folder("nothing/here")), "unknown");

  touch(folder("pma/index.php"));
  touch(folder("pma/RELEASE-DATE-5.2.3"));
  auto pma = add(ServiceKind::Phpmyadmin, folder("pma").string());
  ASSERT_TRUE(pma) << pma.error();
  EXPECT_EQ(pma->version, "5.2.3");
  EXPECT_EQ(pma->id, "phpmyadmin-5.2.3");
  touch(folder("pma2/index.php"));
  EXPECT_EQ(add(ServiceKind::Phpmyadmin, folder("pma2").string())->version, "unknown");
}

TEST_F(LocalTest, SameKindAndVersionGetTheirOwnIdsAndMailpitIsFollowedUp) {
  program(folder("a/redis-server"), "Redis server v=7.0.15");
  program(folder("b/redis-server"), "Redis server v=7.0.15");
  EXPECT_EQ(add(ServiceKind::Redis, folder("a").string())->id, "redis-7.0.15");
  EXPECT_EQ(add(ServiceKind::Redis, folder("b").string())->id, "redis-7.0.15-local");

  program(folder("m/mailpit"), "mailpit v1.31.4");
  ASSERT_TRUE(wait(packages_add_local({ServiceKind::Mailpit, folder("m").string(), {}, {}, {}})));
  ASSERT_TRUE(wait(packages_add_local({ServiceKind::Mailpit, folder("m").string(), {}, {}, {}})));
  EXPECT_EQ(mailpit_.calls, (std::vector<std::string>{"restart mailpit-1.31.4", "restart mailpit-1.31.4"}));
  EXPECT_TRUE(find_catalog_entry("mailpit-1.31.4")->is_server);
}

TEST_F(LocalTest, UninstallAndRemove) {
  program(folder("php/php"), "PHP 8.2.36 (cli)");
  const auto local = add(ServiceKind::Php, folder("php").string());
  ASSERT_TRUE(local);
  // A package installed from an archive: its folder under packages/ and its row.
  auto url = entry("tool-1", ServiceKind::Custom, "1.0", "tool");
  auto list = load_custom_catalog();
  list.push_back(url);
  ASSERT_TRUE(save_custom_packages(list));
  touch(root() / "packages/tool-1/tool");
  auto rows = load_installed();
  rows.push_back({"tool-1", "1.0", (root() / "packages/tool-1").string(), "t"});
  ASSERT_TRUE(save_installed(rows));
  write_text(root() / "environments.json",
             R"([{"id":"e1","name":"Shop","slug":"shop","path":"/p","domain":"shop.localhost","envVars":{},)"
             R"("services":[{"id":"s1","envId":"e1","catalogId":"other","kind":"custom","name":"Web","port":3000,)"
             R"("autoStart":false,"env":{}},{"id":"s2","envId":"e1","catalogId":"tool-1","kind":"custom",)"
             R"("name":"Database","port":3001,"autoStart":false,"env":{}},{"id":"s3","envId":"e1",)"
             R"("catalogId":"tool-1","kind":"custom","name":"Second","autoStart":false,"env":{}}],"createdAt":"t"}])");
  ASSERT_TRUE(records::read_envs(records::envs_path()));

  EXPECT_EQ(wait(packages_remove("nope")), fail(std::string("Unknown package \"nope\"")));
  EXPECT_EQ(wait(packages_remove("php-8.3")),
            fail(std::string("Built-in packages can't be removed. Uninstall it instead.")));
  EXPECT_EQ(wait(packages_remove("tool-1")),
            fail(std::string("Used by Shop (Database). Change or remove that service first.")));
  EXPECT_TRUE(fs::exists(root() / "packages/tool-1/tool"));

  // Uninstall ignores the services; the entry stays.
  EXPECT_EQ(wait(packages_uninstall("tool-1")), Result<std::string>("null"));
  EXPECT_FALSE(fs::exists(root() / "packages/tool-1"));
  EXPECT_TRUE(find_catalog_entry("tool-1"));
  // A local package keeps the user's folder.
  EXPECT_EQ(wait(packages_uninstall(local->id)), Result<std::string>("null"));
  EXPECT_TRUE(fs::exists(folder("php/php")));
  EXPECT_TRUE(load_installed().empty());
  EXPECT_TRUE(find_catalog_entry(local->id));

  // Added again while its first entry stays: a second entry; removing each takes it away.
  const auto readded = add(ServiceKind::Php, folder("php").string());
  ASSERT_TRUE(readded);
  EXPECT_EQ(readded->id, local->id + "-local");
  EXPECT_EQ(wait(packages_remove(local->id)), Result<std::string>("null"));
  EXPECT_FALSE(find_catalog_entry(local->id));
  EXPECT_EQ(load_installed().size(), 1u);
  EXPECT_EQ(wait(packages_remove(readded->id)), Result<std::string>("null"));
  EXPECT_FALSE(find_catalog_entry(readded->id));
  EXPECT_TRUE(load_installed().empty());
  EXPECT_TRUE(fs::exists(folder("php/php")));

  // Ids that can't name a folder delete none, but their rows go.
  touch(root() / "packages/keep.txt");
  touch(dir_.path() / "outside.txt");
  for (const std::string id : {"", "..", ".", "../x", "a\\b", "c:d"}) {
    ASSERT_TRUE(save_installed({{id, "1", "/somewhere", "t"}}));
    EXPECT_EQ(wait(packages_uninstall(id)), Result<std::string>("null")) << id;
    EXPECT_TRUE(load_installed().empty()) << id;
  }
  EXPECT_TRUE(fs::exists(root() / "packages/keep.txt"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.txt"));
  // An id in no catalogue still has its folder removed.
  touch(root() / "packages/stray/file");
  EXPECT_EQ(wait(packages_uninstall("stray")), Result<std::string>("null"));
  EXPECT_FALSE(fs::exists(root() / "packages/stray"));

  // Mailpit was asked to stop first, every time, refusals included.
  std::lock_guard lock(mailpit_.m);
  EXPECT_EQ(mailpit_.calls.front(), "stop nope");
  EXPECT_EQ(std::count_if(mailpit_.calls.begin(), mailpit_.calls.end(),
                          [](const std::string& c) { return c.starts_with("stop "); }),
            14);
}

TEST_F(LocalTest, PhpExtensions) {
  program(folder("php/php"), "PHP 8.2.36");
  for (const char* f : {"opcache.so", "Curl.so", "mbstring.SO", "README", "pdo.so.bak", "Ctype.so", "xml.so"}) {
    touch(folder("php/ext") / f);
  }
  fs::create_directories(folder("php/ext/dir.so.d"));
  const auto php = add(ServiceKind::Php, folder("php").string());
  ASSERT_TRUE(php);
  // What the binary has built in counts as present; PHP's own core parts, and what the product's
  // builds have compiled in (here the files ctype and xml, and session), are no choice.
  std::vector<fs::path> asked;
  const BuiltInModules built_in = [&asked](const fs::path& program) {
    asked.push_back(program);
    return std::set<std::string>{"core", "curl", "openssl", "reflection", "session", "sodium", "spl", "standard"};
  };
  EXPECT_EQ(wait(packages_php_extensions(php->id, built_in)),
            Result<std::string>(R"(["Curl","mbstring","opcache","openssl","sodium"])"));
  EXPECT_EQ(asked, (std::vector<fs::path>{folder("php/php")}));
  EXPECT_EQ(wait(packages_php_extensions(php->id, nullptr)), Result<std::string>(R"(["Curl","mbstring","opcache"])"));

  // Another kind's program isn't asked, and its folder is listed as it is.
  program(folder("node/node"), "v20.1.0");
  const auto node = add(ServiceKind::Node, folder("node").string());
  EXPECT_EQ(wait(packages_php_extensions(node->id, built_in)), Result<std::string>("[]"));
  touch(folder("node/ext/ctype.so"));
  EXPECT_EQ(wait(packages_php_extensions(node->id, built_in)), Result<std::string>(R"(["ctype"])"));
  EXPECT_EQ(asked.size(), 1u);

  EXPECT_EQ(wait(packages_php_extensions("php-8.3", built_in)),
            fail(std::string("Package php-8.3 isn't installed. Install it from Packages.")));
  fs::remove(folder("php/php"));
  EXPECT_EQ(wait(packages_php_extensions(php->id, built_in)),
            fail("Package " + php->id + " isn't installed. Install it from Packages."));
}

TEST(PhpExtensionsWithBuiltIn, BuiltInModulesJoinTheFiles) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::set<std::string> built_in;
    std::vector<std::string> listed;
  } cases[] = {
      {"nothing built in", {"curl", "Intl"}, {}, {"curl", "Intl"}},
      {"built in only", {}, {"openssl", "sodium"}, {"openssl", "sodium"}},
      {"in order among the files", {"curl", "zip"}, {"openssl"}, {"curl", "openssl", "zip"}},
      {"a file of the same name counts once, as the file", {"OpenSSL"}, {"openssl"}, {"OpenSSL"}},
      {"PHP's own parts stay out",
       {"mbstring"},
       {"core", "date", "hash", "json", "lexbor", "pcre", "random", "reflection", "spl", "standard", "uri"},
       {"mbstring"}},
      {"what the product's builds have compiled in stays out, file or not",
       {"Ctype", "dom", "mysqli", "PDO", "pdo_mysql", "phar", "tokenizer", "xml", "xmlreader", "xsl"},
       {"bcmath", "session", "zlib"},
       {"mysqli", "pdo_mysql", "xsl"}},
      {"Debian's PHP 8.2",
       {"calendar", "ctype", "curl", "dom", "exif", "ffi", "fileinfo", "ftp", "gd", "gettext", "iconv", "intl",
        "mbstring", "mysqli", "mysqlnd", "opcache", "pdo", "pdo_mysql", "pdo_pgsql", "pgsql", "phar", "posix",
        "readline", "shmop", "simplexml", "sockets", "sysvmsg", "sysvsem", "sysvshm", "tokenizer", "xml",
        "xmlreader", "xmlwriter", "xsl", "zip"},
       {"core", "date", "filter", "hash", "json", "libxml", "openssl", "pcntl", "pcre", "random", "reflection",
        "session", "sodium", "spl", "standard", "zlib"},
       {"curl", "exif", "ffi", "fileinfo", "ftp", "gd", "gettext", "intl", "mbstring", "mysqli", "opcache", "openssl",
        "pcntl", "pdo_mysql", "pdo_pgsql", "pgsql", "posix", "shmop", "sockets", "sodium", "sysvmsg", "sysvsem",
        "sysvshm", "xsl", "zip"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_built_in(c.files, c.built_in), c.listed) << c.what;
  }
}

}  // namespace
}  // namespace quarvo::packages
