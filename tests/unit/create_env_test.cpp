// Creating environments in-process: services from template slots, folders, ports, the save and
// its failures, and creations that run at the same time.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <functional>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "store/create_env.hpp"
#include "store/ports.hpp"
#include "store/scaffold.hpp"
#include "test_support.hpp"

namespace quarvo::store {

using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;
using records::StringMap;
using records::WebSettings;
using records::envs_path;
using records::read_envs;

namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

// Each pair is a catalog id and a service name, and the services keep the order given here, which
// the slot tests rely on when they compare by index. A path left out stays nullopt, which is how a
// test asks for the default folder. Environment variables aren't a parameter; a test that wants
// them sets them on the returned value.
CreateEnvInput input(std::string name, std::string template_id,
                     std::vector<std::pair<std::string, std::string>> services,
                     std::optional<std::string> path = std::nullopt) {
  CreateEnvInput in;
  in.name = std::move(name);
  in.template_id = std::move(template_id);
  in.path = std::move(path);
  for (auto& [catalog_id, service_name] : services) in.services.push_back({catalog_id, service_name, false});
  return in;
}

// Blocks the test's thread on the future, so a creation reads like a plain call and its failure
// comes back in the Result. The test of simultaneous creations doesn't go through here, since it
// needs each coroutine on a thread of its own.
Result<Environment> create(CreateEnvInput in) {
  return runtime::spawn_future(create_env_from_template(std::move(in))).get();
}

// The reference points into env.services, so the environment must outlive it. If two services
// share a name, the first one is returned.
const ServiceConfig& named(const Environment& env, std::string_view name) {
  for (const auto& s : env.services) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no service " << name;
  // Static, so the reference stays valid after the return. The failure above is non-fatal, and the
  // caller goes on with a service that has no settings.
  static const ServiceConfig none;
  return none;
}

class CreateEnvTest : public quarvo::testing::DataRootTest {
 protected:
  // Built from the root by hand, so the expected folders don't depend on the code under test.
  std::filesystem::path projects() const { return root() / "projects"; }
};

TEST_F(CreateEnvTest, BlankWithNginxAndPhpServesPhpOverFastcgi) {
  quarvo::testing::RecordingAppHandle handle;
  // Installed before the creation, or its event would go unrecorded.
  core::set_app_handle(&handle);

  auto env = create(input("My App!", "blank", {{"nginx-1.30", "web"}, {"php-8.3", "php"}}));
  ASSERT_TRUE(env) << env.error();
  const auto& web = named(*env, "web");
  const auto& php = named(*env, "php");
  // A proxy or PHP upstream is stored as the id of the other service, not as its name, so the
  // expected value has to be read from the result.
  EXPECT_EQ(web.web, (WebSettings{"public", "php", php.id}));
  EXPECT_EQ(php.php->mode, "fastcgi");
  EXPECT_EQ(php.php->workers, 4);
  // A run of four from 9000 and a port from 8000 (other programs here may hold the first ones).
  EXPECT_GE(*php.port, 9000);
  EXPECT_LT(*php.port, 9100);
  EXPECT_GE(*web.port, 8000);
  EXPECT_LT(*web.port, 8100);
  // The four FastCGI workers take four ports in a row from php.port, so the web port must lie
  // outside that run. With php.port at 9000, 9000 to 9003 are taken: 8999 and 9004 would pass,
  // 9003 would not.
  EXPECT_TRUE(*web.port < *php.port || *web.port >= *php.port + 4);
  EXPECT_EQ(env->proxy_service_id, web.id);
  EXPECT_EQ(env->slug, "my-app");
  EXPECT_EQ(env->domain, "my-app.localhost");
  EXPECT_EQ(env->path, (projects() / "my-app").string());
  EXPECT_EQ(env->template_id, "blank");
  // regex_match must cover the whole string, so a timestamp without exactly three decimals, or
  // with an offset in place of the Z, fails.
  EXPECT_TRUE(std::regex_match(env->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(std::filesystem::is_directory(projects() / "my-app" / "public"));
  EXPECT_TRUE(std::filesystem::is_empty(projects() / "my-app" / "public"));

  // Saved as answered, announced, and no port stays reserved.
  EXPECT_EQ(read_envs(envs_path()).value(), std::vector<Environment>{*env});
  // The whole list is compared, so a second announcement for the same creation would fail as well
  // as a missing one.
  EXPECT_EQ(handle.events(), (std::vector<std::pair<std::string, std::string>>{{"ev:envsChanged", "null"}}));
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

TEST_F(CreateEnvTest, ServicesTakeTheSettingsOfTheirSlots) {
  struct Want {
    std::string service;
    std::optional<std::string> mode;            // PHP mode, none for a service without PHP settings
    // Ids aren't known when the table is written, so the loop below turns the id into a name
    // before comparing.
    std::optional<WebSettings> web;             // upstreamServiceId holds the upstream's *name*
  };
  struct Case {
    const char* what;
    CreateEnvInput in;
    // Only the services that matter to the case are listed. The one matched by kind, for example,
    // leaves out MariaDB; the loop still checks that it has its place and a port.
    std::vector<Want> want;
    // Empty when no service is to answer for the domain.
    std::optional<std::string> proxy;  // by name
  };
  const WebSettings php_public{"public", "php", "php"};
  const Case cases[] = {
      {"slots matched by name",
       input("a", "php-nginx", {{"nginx-1.30", "web"}, {"php-8.3", "php"}, {"mariadb-11", "db"}}),
       {{"web", std::nullopt, php_public}, {"php", "fastcgi", std::nullopt}, {"db", std::nullopt, std::nullopt}},
       "web"},
      {"slots matched by kind",
       input("b", "php-nginx", {{"mariadb-11", "MariaDB"}, {"php-8.3", "PHP 8.3"}, {"nginx-1.30", "Nginx"}}),
       {{"Nginx", std::nullopt, WebSettings{"public", "php", "PHP 8.3"}}, {"PHP 8.3", "fastcgi", std::nullopt}},
       "Nginx"},
      {"a second PHP service keeps the built-in server",
       input("c", "php-nginx", {{"php-8.3", "php a"}, {"php-8.2", "php b"}, {"nginx-1.30", "web"}}),
       {{"php a", "fastcgi", std::nullopt}, {"php b", "builtin", std::nullopt},
        {"web", std::nullopt, WebSettings{"public", "php", "php a"}}},
       "web"},
      {"the dev server", input("d", "php", {{"php-8.3", "web"}}), {{"web", "builtin", std::nullopt}}, "web"},
      {"Nginx in front of Node", input("e", "node-nginx", {{"nginx-1.30", "web"}, {"node-22", "app"}}),
       {{"web", std::nullopt, WebSettings{"", "proxy", "app"}}}, "web"},
      {"no web server: FastCGI all the same, and nothing for the domain",
       input("f", "php-nginx", {{"php-8.3", "php"}, {"mariadb-11", "db"}}), {{"php", "fastcgi", std::nullopt}},
       std::nullopt},
      {"an unknown template has no slots",
       input("g", "wordpress", {{"nginx-1.30", "web"}, {"php-8.3", "php"}}),
       {{"web", std::nullopt, php_public}, {"php", "fastcgi", std::nullopt}}, "web"},
      {"a Node service named web takes the web slot without its web settings",
       input("h", "php-nginx", {{"node-22", "web"}, {"nginx-1.30", "server"}, {"php-8.3", "php"}}),
       {{"web", std::nullopt, std::nullopt}, {"server", std::nullopt, php_public}, {"php", "fastcgi", std::nullopt}},
       "server"},
  };
  for (const auto& c : cases) {
    auto env = create(c.in);
    ASSERT_TRUE(env) << c.what << ": " << env.error();
    ASSERT_EQ(env->services.size(), c.in.services.size()) << c.what;
    // Compared by index: the services must come back in the order of the request, even when the
    // template's slots are matched in another order, as in the case matched by kind.
    for (size_t i = 0; i < c.in.services.size(); ++i) {
      EXPECT_EQ(env->services[i].name, c.in.services[i].name) << c.what << ": requested order";
      EXPECT_TRUE(env->services[i].port) << c.what << ": every service has a port";
    }
    for (const auto& w : c.want) {
      const auto& s = named(*env, w.service);
      // A service without PHP settings gives nullopt, so the table can tell that apart from a
      // wrong mode.
      EXPECT_EQ(s.php ? std::optional(s.php->mode) : std::nullopt, w.mode) << c.what << ": " << w.service;
      if (s.php) {
        EXPECT_EQ(s.php->workers, 4) << c.what << ": " << w.service;
      }
      // A copy, so that swapping the id for a name leaves the environment as it was returned.
      std::optional<WebSettings> web = s.web;
      if (web && web->upstream_service_id) {
        for (const auto& other : env->services) {
          // In the case with two PHP services, the id of "php a" becomes "php a", which the table
          // can name. An id that belongs to no service of the environment stays as it is, and the
          // comparison below fails.
          if (other.id == *web->upstream_service_id) web->upstream_service_id = other.name;
        }
      }
      EXPECT_EQ(web, w.web) << c.what << ": " << w.service;
    }
    std::optional<std::string> proxy;
    for (const auto& s : env->services) {
      // An unset optional equals no id, so proxy stays empty when the environment has no proxy
      // service, as the case without a web server expects.
      if (env->proxy_service_id == s.id) proxy = s.name;
    }
    EXPECT_EQ(proxy, c.proxy) << c.what;
    EXPECT_EQ(env->template_id, c.in.template_id) << c.what;
  }
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

TEST_F(CreateEnvTest, ProjectFolderAndRecordFields) {
  const auto work = root() / "work";
  std::filesystem::create_directories(work);
  const auto old_cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back at the end. It is moved to
  // a folder of the test's own so that the relative path in the table has a known place to land.
  std::filesystem::current_path(work);
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::filesystem::path folder;
    const char* slug;
  };
  // The rows cover a path with blanks and a tab around it, which are trimmed; a relative one,
  // which is stored as an absolute path; one of blanks only, which counts as no path; and an empty
  // name, for which the slug falls back to "env".
  const Case cases[] = {
      {"Shop", "  " + (root() / "sites" / "shop").string() + " \t", root() / "sites" / "shop", "shop"},
      {"Relative", "rel/site", work / "rel" / "site", "relative"},  // not bound to today's working folder
      {"Blank path", "   ", projects() / "blank-path", "blank-path"},
      {"", std::nullopt, projects() / "env", "env"},
  };
  for (const auto& c : cases) {
    auto in = input(c.name, "static", {});
    in.path = c.path;
    in.env_vars = StringMap{{"APP_ENV", "local"}};
    auto env = create(in);
    ASSERT_TRUE(env) << c.name << ": " << env.error();
    EXPECT_EQ(env->path, c.folder.string()) << c.name;
    EXPECT_EQ(env->slug, c.slug) << c.name;
    EXPECT_EQ(env->name, c.name);
    EXPECT_EQ(env->env_vars, (StringMap{{"APP_ENV", "local"}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(c.folder / "public" / "index.html")) << c.name;
    // There are no services in these requests, so there is nothing that the domain could point to.
    EXPECT_FALSE(env->proxy_service_id);
  }
  std::filesystem::current_path(old_cwd);
}

TEST_F(CreateEnvTest, AnExistingStarterFileIsKept) {
  const auto folder = root() / "existing";
  // The user's file sits at the very path of a starter file, in a folder that exists before the
  // creation.
  write_text(folder / "public" / "index.php", "<?php echo 'mine';");
  auto env = create(input("Existing", "php-apache", {}, folder.string()));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(read_text(folder / "public" / "index.php"), "<?php echo 'mine';");
  // Starter files are decided one by one: the missing .htaccess is written next to the index.php
  // that was kept.
  EXPECT_TRUE(read_text(folder / "public" / ".htaccess").starts_with("# .htaccess is live"));
}

TEST_F(CreateEnvTest, SharedToolsAreRefusedBeforeAnythingIsWritten) {
  // The message names the shared tool that comes first in the request: Mailpit in the first row,
  // phpMyAdmin in the second. Ids with and without a version are both refused, and an ordinary
  // service ahead of them doesn't change that.
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{{"nginx-1.30", "web"}, {"mailpit-1", "mail"}, {"phpmyadmin-5.2", "pma"}},
       "Mailpit is a shared tool. Open it from the sidebar."},
      {{{"phpmyadmin", "pma"}, {"mailpit", "mail"}}, "phpMyAdmin is a shared tool. Open it from the sidebar."},
  };
  for (const auto& [services, message] : cases) {
    EXPECT_EQ(create(input("Tools", "php-nginx", services)).error(), message);
  }
  // Not even the parent folder of the projects may appear, so the refusal has to come before the
  // first write.
  EXPECT_FALSE(platform::path_exists(projects()));
  EXPECT_FALSE(platform::path_exists(envs_path()));
}

// A creation that the environments file can't take is refused before it makes any folder, and
// releases what it reserved.
TEST_F(CreateEnvTest, ACreationBoundToFailMakesNothing) {
  struct Case {
    const char* what;
    // Run at the start of its own turn, not when the table is built, so that each row meets only
    // its own damage.
    std::function<void()> damage;
    std::string error;  // the start of the sentence
  };
  const Case cases[] = {
      {"the save's temporary file can't be written",
       [&] { std::filesystem::create_directories(platform::pid_temp_path(envs_path())); },
       "Is a directory (os error 21)"},
      {"the file doesn't read", [&] { write_text(envs_path(), "[{\"id\":\"env-1\","); },
       "Couldn't read environments.json ("},
      {"a folder holds the file's name", [&] { std::filesystem::create_directories(envs_path() / "x"); },
       "Couldn't read environments.json (Is a directory (os error 21)); nothing was changed."},
  };
  for (const auto& c : cases) {
    c.damage();
    // Only a regular file has text to compare. The first row leaves no file and the third a
    // folder, so both give an empty string and skip the comparison further down.
    const std::string before = platform::path_exists(envs_path()) && !std::filesystem::is_directory(envs_path())
                                   ? read_text(envs_path())
                                   : "";
    // Once with the default folder and once with a chosen one, since neither may be made when the
    // save can't succeed.
    for (const auto& path : {std::optional<std::string>(), std::optional((root() / "elsewhere" / "shop").string())}) {
      auto failed = create(input("Shop", "php-nginx", {{"nginx-1.30", "web"}, {"php-8.3", "php"}}, path));
      ASSERT_FALSE(failed) << c.what;
      // Only the start is compared, because the second row's sentence goes on with details about
      // the parsing that the table doesn't spell out.
      EXPECT_TRUE(failed.error().starts_with(c.error)) << c.what << ": " << failed.error();
    }
    EXPECT_FALSE(platform::path_exists(projects())) << c.what;
    EXPECT_FALSE(platform::path_exists(root() / "elsewhere")) << c.what;
    EXPECT_TRUE(reserved_ports_snapshot().empty()) << c.what;
    if (!before.empty()) {
      EXPECT_EQ(read_text(envs_path()), before) << c.what;  // never replaced
    }
    // remove_all takes a file, a filled folder or nothing at all without an error, so the same two
    // lines undo each kind of damage. Without them the first row's folder would still block the
    // temporary file in the next rows.
    std::filesystem::remove_all(envs_path());
    std::filesystem::remove_all(platform::pid_temp_path(envs_path()));
  }
}

TEST_F(CreateEnvTest, APathWithANulCharacterIsRefused) {
  // The NUL is added as a one-character string because a literal would end at it. A system call
  // that takes a C string would see only the part up to "ok", a different path from the one asked
  // for.
  const std::string path = (root() / "ok").string() + std::string(1, '\0') + "/../../elsewhere";
  auto failed = create(input("Shop", "static", {}, path));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The path contains a NUL character, which no file or folder name can hold.");
  // This is the folder that a path cut off at the NUL would have made.
  EXPECT_FALSE(platform::path_exists(root() / "ok"));
  EXPECT_FALSE(platform::path_exists(envs_path()));
}

// A damaged protection key doesn't stand in the way of a creation that stores no new secret, and
// the passwords it can't restore are saved again exactly as they were.
TEST_F(CreateEnvTest, ADamagedKeyStillLetsABlankEnvironmentBeCreated) {
  // The fixture goes through the normal writer while the first key is still in use, which turns
  // its plain passwords into the "qvp1:" form matched below.
  ASSERT_TRUE(records::write_envs_json(
      envs_path(), read_envs(std::filesystem::path(QUARVO_FIXTURES) / "envs" / "plain-passwords.json").value()));
  const std::regex password("\"(?:db|admin)Password\": \"qvp1:[^\"]+\"");
  // Collects the stored text of the passwords, field name included, in file order, so that the
  // comparison sees the smallest change in any of them.
  const auto passwords = [&](const std::string& text) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), password), end; it != end; ++it) out.push_back(it->str());
    return out;
  };
  const auto before = passwords(read_text(envs_path()));
  // Without this, two empty lists would compare equal at the end and the test would prove nothing.
  ASSERT_EQ(before.size(), 2u);

  quarvo::testing::TempDir other;
  // Switched only after the passwords were saved, so the key file now found is not the one they
  // were protected with.
  quarvo::testing::ScopedEnv other_config("XDG_CONFIG_HOME", other.path().string());
  write_text(other / "quarvo-keys" / "user.key", std::string(31, 'k'));
  auto env = create(input("Blank", "blank", {}));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(passwords(read_text(envs_path())), before);
  // The two environments of the fixture and the new one: a password that can't be restored costs
  // no environment its record.
  EXPECT_EQ(read_envs(envs_path())->size(), 3u);
  // The damaged key is left as it was, not replaced by a new one.
  EXPECT_EQ(read_text(other / "quarvo-keys" / "user.key"), std::string(31, 'k'));
}

// At namespace scope because the writer below is a plain function and can't capture a test's local
// variable. The test clears it before use.
std::vector<std::string> CONFIG_CALLS;
Status record_config(const Environment& env, const ServiceConfig& service) {
  // Recorded before the failure is returned, so the test sees the call for Nginx too.
  CONFIG_CALLS.push_back(env.id + "/" + service.id);
  if (service.kind == ServiceKind::Nginx) return fail("No space left on device (os error 28)");
  return {};
}

TEST_F(CreateEnvTest, ProjectConfigsOfTheNewEnvironment) {
  set_project_config_writer(record_config);
  CONFIG_CALLS.clear();
  ::testing::internal::CaptureStderr();
  auto env = create(input("Shop", "php-nginx", {{"nginx-1.30", "Web server"}, {"php-8.3", "php"}, {"node-22", "app"}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Taken out before the first assertion, since a failed ASSERT leaves the test at once and would
  // hand this writer on to later tests.
  set_project_config_writer(nullptr);
  ASSERT_TRUE(env) << env.error();
  // Nginx and PHP each get one call and Node gets none. The PHP call comes after the Nginx one
  // failed, so one failure doesn't stop the rest.
  EXPECT_EQ(CONFIG_CALLS, (std::vector<std::string>{env->id + "/" + env->services[0].id,
                                                     env->id + "/" + env->services[1].id}));
  EXPECT_EQ(err, "[quarvo] couldn't create project config for Web server (Shop): No space left on device (os error 28)\n");
  // A config that can't be written is only reported on stderr; the environment is saved all the
  // same.
  EXPECT_EQ(read_envs(envs_path())->size(), 1u);
}

TEST_F(CreateEnvTest, TwentyCreationsAtOnce) {
  constexpr int kCreations = 20;
  // Holds each thread until all twenty have their coroutine ready, so that the creations overlap
  // as much as they can.
  std::latch start(kCreations);
  // Each slot starts as a failure, so a result that was never stored can't pass for a success.
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<Result<Environment>> results(kCreations, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreations; ++i) {
    // The index is captured by value because the loop moves on while the thread runs.
    threads.emplace_back([&, i] {
      asio::io_context io;
      auto done = asio::co_spawn(
          io, create_env_from_template(input("My Site", "php-nginx", {{"nginx-1.30", "web"}, {"php-8.3", "php"}})),
          asio::use_future);
      start.arrive_and_wait();
      // The coroutine runs on this thread inside run(), so get() has to come after it; the other
      // way round, the thread would wait for work that nobody does.
      io.run();
      results[i] = done.get();
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> slugs, folders;
  std::set<uint16_t> ports;
  size_t port_count = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    slugs.insert(r->slug);
    folders.insert(r->path);
    EXPECT_EQ(r->path, (projects() / r->slug).string());
    EXPECT_TRUE(std::filesystem::is_regular_file(projects() / r->slug / "public" / "index.php")) << r->slug;
    for (const auto& s : r->services) {
      // A FastCGI service holds one port for each worker, starting at its own port; other services
      // hold just one.
      const uint16_t n = s.php && s.php->mode == "fastcgi" ? s.php->workers : 1;
      for (uint16_t i = 0; i < n; ++i) ports.insert(static_cast<uint16_t>(*s.port + i));
      port_count += n;
    }
  }
  // The first name goes without a number and the next one is "-2", so twenty creations end at
  // "my-site-20" with no gap. Which thread gets which name is open, hence sets and not lists.
  std::set<std::string> expected_slugs = {"my-site"};
  for (int i = 2; i <= kCreations; ++i) expected_slugs.insert("my-site-" + std::to_string(i));
  EXPECT_EQ(slugs, expected_slugs);
  EXPECT_EQ(folders.size(), size_t{kCreations});
  // The set drops duplicates, so equal counts mean that no port was given out twice. One Nginx
  // port and four PHP workers in each environment make 100.
  EXPECT_EQ(ports.size(), port_count) << "two environments share a port";
  // Each save adds to what the others saved; one working from an old reading of the file would
  // drop their records.
  EXPECT_EQ(read_envs(envs_path())->size(), size_t{kCreations});
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

// A small disk of its own for the data root (a tmpfs; mounting needs root), filled up to its last
// page; none where it can't be mounted.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    // On either failure mounted_ stays false, and the destructor then has nothing to unmount.
    if (::geteuid() != 0 || ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k") != 0) return;
    mounted_ = true;
    // In whole pages, until the disk takes no more; then one page is given back (the creation's
    // mark fits, a starter file doesn't).
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string page(4096, 'x');
    // Counts whole pages only. After 60 full writes it is 245760, and the file is cut to 241664;
    // that also drops whatever a last, partial write left behind.
    off_t size = 0;
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
    EXPECT_EQ(::ftruncate(fd, size - 4096), 0);
    ::close(fd);
  }
  ~FullDisk() {
    // MNT_DETACH takes the mount out of the tree even if something on it is still open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // The constructor has closed the file, so removing its name gives the pages back to the disk at
  // once.
  void free_space() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Writes that stop at 1000 bytes, as on a disk that has filled up: the process's file size limit.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default this signal ends the process, and the whole test run with it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard one stays, so lift() can raise it again without
    // special rights.
    limit.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // A test may have lifted the limit before. Doing it twice does no harm, since both calls put
  // back the same saved values.
  ~FileSizeLimit() { lift(); }
  void lift() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = nullptr;
};

// The disk fills up while the starter files are written: the creation fails with the system's
// text, and nothing of it is left (no cut-short starter file for a later creation of the same name
// to adopt); once there is room, the same creation makes every file whole.
TEST_F(CreateEnvTest, ADiskThatFillsUpLeavesNothingOfTheCreation) {
  const auto page = starter_files("php-nginx", "Shop", "shop").at(0).content;
  // A shorter page would fit under the file size limit, and the first attempt wouldn't fail as it
  // should.
  ASSERT_GT(page.size(), 1000u);
  // One request, twice: it fails while there is no room, then succeeds once make_room has run. The
  // slug must be "shop" again, which shows that the failed attempt left neither a record nor a
  // folder that would push the second one to another name.
  const auto attempt = [&](const std::filesystem::path& projects_dir, const std::string& error,
                           const std::function<void()>& make_room) {
    auto failed = create(input("Shop", "php-nginx", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error);
    EXPECT_FALSE(platform::path_exists(projects_dir / "shop"));
    make_room();
    auto made = create(input("Shop", "php-nginx", {}));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->slug, "shop");
    EXPECT_EQ(read_text(projects_dir / "shop" / "public" / "index.php"), page);
  };
  {
    SCOPED_TRACE("a file size limit");
    // In a block of its own, so the limit is gone before the disk below is filled.
    FileSizeLimit limit;
    attempt(projects(), "File too large (os error 27)", [&] { limit.lift(); });
  }
  // Being a local of the test, it is unmounted before the fixture is torn down.
  FullDisk disk(dir_ / "disk");
  if (!disk.mounted()) {
    std::printf("no tmpfs could be mounted here (it needs root): the full disk itself is not tried\n");
    return;
  }
  SCOPED_TRACE("a full disk");
  core::testing::reset_data_root();
  // The data root moves onto the small disk, so the creation's folder lands where there is no room
  // left.
  core::set_data_root(dir_ / "disk" / "quarvo");
  attempt(dir_ / "disk" / "quarvo" / "projects", "No space left on device (os error 28)", [&] { disk.free_space(); });
}

// A creation that ended between making its folder and saving the environment (the program was
// killed) leaves a marked folder, or one of folders only; the next start removes it, unless the
// environment was saved after all or the folder holds more than the creation wrote.
TEST_F(CreateEnvTest, TheStartUpRemovesFoldersOfCreationsThatNeverSaved) {
  // A saved creation leaves no mark, and one in a folder the user chose none either.
  auto saved = create(input("Saved", "static", {}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(platform::path_exists(projects() / "saved" / ".quarvo" / "creating.json"));
  auto chosen = create(input("Chosen", "static", {}, (root() / "chosen").string()));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_FALSE(platform::path_exists(root() / "chosen" / ".quarvo"));

  // What killed creations left: made as a creation makes it, never saved.
  const auto killed = [&](const std::string& slug) {
    // Calls the step that makes the folder, with a mark, and stops there: nothing is saved and the
    // mark stays, as after a kill between the two.
    auto made = make_project_folder(projects() / slug, starter_files("php-apache", "Site", slug),
                                    CreationMark{"php-apache", "Site", slug});
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(projects() / slug / ".quarvo" / "creating.json"));
  };
  killed("never-saved");
  killed("edited");
  // A file that no creation writes makes the folder the user's own, so it has to survive.
  write_text(projects() / "edited" / "public" / "notes.txt", "mine");
  // Killed while it wrote a starter file, or its mark, or before the mark: what it wrote is cut
  // short, or there is nothing but folders.
  killed("cut-short");
  const auto page = projects() / "cut-short" / "public" / "index.php";
  // The first 100 bytes of a starter file still count as the creation's own text, not as an edit.
  write_text(page, read_text(page).substr(0, 100));
  killed("mark-cut-short");
  // The mark no longer parses, so it can't tell which starter files to expect. With those removed
  // below, it is the only file left in the folder.
  write_text(projects() / "mark-cut-short" / ".quarvo" / "creating.json", "{\"templ");
  std::filesystem::remove(projects() / "mark-cut-short" / "public" / "index.php");
  std::filesystem::remove(projects() / "mark-cut-short" / "public" / ".htaccess");
  std::filesystem::create_directories(projects() / "only-folders" / ".quarvo");
  killed("saved-late");  // killed after its save, before the mark went
  auto envs = read_envs(envs_path()).value();
  // A copy of a valid record, with only the fields changed that tie it to the other folder.
  Environment late = envs.at(0);
  late.id = "late";
  late.slug = "saved-late";
  late.path = (projects() / "saved-late").string();
  envs.push_back(late);
  ASSERT_TRUE(records::write_envs_json(envs_path(), envs));
  // It has no mark but does hold a file, unlike the folder above that has only folders in it.
  write_text(projects() / "not-marked" / "public" / "index.html", "someone's page");

  // An environments file that can't be read can't tell which are recorded: nothing is touched.
  const std::string good = read_text(envs_path());
  write_text(envs_path(), "[{");
  remove_unsaved_project_folders();
  EXPECT_TRUE(platform::path_exists(projects() / "never-saved" / ".quarvo" / "creating.json"));
  // Put back before the second run, which needs to read which folders are recorded.
  write_text(envs_path(), good);

  ::testing::internal::CaptureStderr();
  remove_unsaved_project_folders();
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* gone : {"never-saved", "cut-short", "mark-cut-short", "only-folders"}) {
    EXPECT_FALSE(platform::path_exists(projects() / gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(projects() / "edited" / "public" / "notes.txt"));
  // The record decides here: the folder still carries its mark, but its environment was saved, so
  // its files stay.
  EXPECT_TRUE(std::filesystem::is_regular_file(projects() / "saved-late" / "public" / "index.php"));
  EXPECT_EQ(read_text(projects() / "not-marked" / "public" / "index.html"), "someone's page");
  // Folders that are kept lose their mark as well.
  for (const char* slug : {"edited", "saved-late", "saved"}) {
    EXPECT_FALSE(platform::path_exists(projects() / slug / ".quarvo" / "creating.json")) << slug;
  }
  // The count matches the four folders checked above. Only the edited folder gets a line of its
  // own; the one saved late and the one without a mark are passed over in silence.
  EXPECT_EQ(err, "[quarvo] removed 4 project folders of creations that ended before they were saved\n[quarvo] kept " +
                     (projects() / "edited").string() +
                     ": a creation that ended before it was saved made it, and it holds files of its own now\n");
}

}  // namespace
}  // namespace quarvo::store
