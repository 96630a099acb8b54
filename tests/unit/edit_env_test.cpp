// Changing and removing environments in-process: what a removal may delete, the supervisor's
// hook around removals, reserved ports on every way out (refusals and changes that lose a race
// with another writer), and additions that run at the same time.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "store/add_service.hpp"
#include "store/ports.hpp"
#include "store/removal_paths.hpp"
#include "store/remove_env.hpp"
#include "store/service_control.hpp"
#include "store/update_service.hpp"
#include "test_support.hpp"

namespace quarvo::store {

using records::Environment;
using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using records::WebSettings;
using records::envs_path;
using records::read_envs;

namespace fs = std::filesystem;

namespace {

using quarvo::testing::read_text;
using quarvo::testing::ScopedEnv;
using quarvo::testing::write_text;

// Runs a coroutine to its end from a plain test body: spawn_future starts it and get() blocks the
// calling thread until the result is there. The caller must not hold a lock that the task takes,
// or both wait forever.
template <class T>
T run(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

// Settings for PHP or a web server stay unset here; tests that need them fill in php or web on the
// returned record.
ServiceConfig service(std::string id, std::string env_id, ServiceKind kind, std::string catalog_id,
                      std::optional<uint16_t> port = std::nullopt) {
  ServiceConfig s;
  s.id = std::move(id);
  s.env_id = std::move(env_id);
  s.kind = kind;
  s.catalog_id = std::move(catalog_id);
  // Copied from the field, since the parameter id was moved from above.
  s.name = s.id;
  s.port = port;
  return s;
}

PhpSettings php(std::string mode, uint16_t workers = 4) {
  PhpSettings p;
  p.mode = std::move(mode);
  p.workers = workers;
  return p;
}

// The id also serves as name, slug and host, so "env-a" gets the domain "env-a.localhost". The
// creation time is fixed, so two calls with the same arguments build equal records, and tests can
// compare a whole list read from disk with one built again.
Environment environment(std::string id, const fs::path& path, std::vector<ServiceConfig> services) {
  Environment e;
  e.id = id;
  e.name = id;
  e.slug = id;
  e.path = path.string();
  e.domain = id + ".localhost";
  e.services = std::move(services);
  e.created_at = "2024-01-01T00:00:00.000Z";
  return e;
}

// Writes the list directly, without going through the store's own operations. ASSERT_TRUE returns
// from this helper alone: after a failed write the test is marked failed, but its body goes on.
void seed(const std::vector<Environment>& envs) { ASSERT_TRUE(records::write_envs_json(envs_path(), envs)); }

class EditEnvTest : public quarvo::testing::DataRootTest {
 protected:
  // Puts back an empty control after each test, also when an assertion ended the body early, so
  // the fakes of one test are never called by the next. WithoutASupervisorRemovalsStillWork
  // depends on this.
  ~EditEnvTest() override { set_service_control({}); }
};

// ---------------------------------------------------------------------------------------------
// What a removal may delete.

TEST_F(EditEnvTest, OnlyPlainIdsNameDataFolders) {
  // The pair of 128 and 129 letters pins the length limit at 128. The last entry is a UTF-8 letter
  // of two bytes outside ASCII, so letters in the wider sense don't count as plain.
  const std::pair<std::string, bool> cases[] = {
      {"0b4f3c1e-9a2d-4c3b-8e7f-1a2b3c4d5e6f", true},
      {"svc_1", true},
      {std::string(128, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../..", false},
      {"a/b", false},
      {"a\\b", false},
      {"/etc", false},
      {"C:", false},
      {"a b", false},
      {"a\nb", false},
      {std::string(129, 'a'), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [id, plain] : cases) {
    EXPECT_EQ(is_plain_id(id), plain) << id;
    // The id is tried in both positions, because either part could lead out of the data folder:
    // with ".." as the environment id, data/../svc would lie beside the data folder rather than in
    // it.
    EXPECT_EQ(service_data_folder(id, "svc").has_value(), plain) << id;
    EXPECT_EQ(service_data_folder("env", id).has_value(), plain) << id;
  }
  EXPECT_EQ(service_data_folder("env", "svc"), root() / "data" / "env" / "svc");
  EXPECT_EQ(check_plain_id("../..", "service").error(), "The service id \"../..\" isn't valid, so nothing was removed.");
}

TEST_F(EditEnvTest, ProjectFoldersThatHoldTheHomeOrTheDataRootAreKept) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "work" / "site");
  fs::create_directories(root() / "projects" / "shop");
  fs::create_symlink(home, dir_ / "link-to-home");
  // A link deep inside the home folder that points back up to the folder holding both the home and
  // the data root. Judged by its text, it would look like an ordinary project folder.
  fs::create_symlink(dir_.path(), home / "work" / "link-to-top");
  // Makes the test's own folder the home folder, so the expected reasons don't depend on the
  // account that runs the test.
  ScopedEnv home_env("HOME", home.string());

  // A folder is judged by where it leads, not by its spelling: a trailing slash, "work/.." and a
  // link all count as the home folder itself. The top folder holds the home as well as the data
  // root, and the reason given is the data root. Folders below either one, and a folder that
  // doesn't exist, give no reason.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {"/", "it is the root folder"},
      {"/.", "it is the root folder"},
      {home, "it is your home folder"},
      {home.string() + "/", "it is your home folder"},
      {home / "work" / "..", "it is your home folder"},
      {dir_ / "link-to-home", "it is your home folder"},
      {root(), "it is Quarvo's data folder"},
      {root() / "projects" / ".." / "..", "it holds Quarvo's data folder"},
      {dir_.path(), "it holds Quarvo's data folder"},
      {home / "work" / "link-to-top", "it holds Quarvo's data folder"},
      {home.parent_path().parent_path(), "it holds Quarvo's data folder"},
      {home / "work" / "site", std::nullopt},
      {home / "work", std::nullopt},
      {root() / "projects" / "shop", std::nullopt},
      {root() / "projects", std::nullopt},
      {dir_ / "not-there", std::nullopt},
  };
  for (const auto& [folder, reason] : cases) EXPECT_EQ(protected_folder_reason(folder), reason) << folder;
}

TEST_F(EditEnvTest, DeletingATreeRemovesLinksWithoutFollowingThem) {
  const fs::path outside = dir_ / "outside";
  write_text(outside / "keep.txt", "keep");
  const fs::path project = dir_ / "project";
  write_text(project / "public" / "index.php", "<?php");
  fs::create_directory_symlink(outside, project / "public" / "linked-dir");
  fs::create_symlink(outside / "keep.txt", project / "linked-file");
  delete_tree(project);
  // symlink_status looks at the entry itself, so a link left behind would still count as existing
  // even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project)));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");

  // A project folder that is itself a link: the link goes, the folder it names stays.
  fs::create_directory_symlink(outside, dir_ / "linked-project");
  delete_tree(dir_ / "linked-project");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "linked-project")));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
}

// What a killed run's removals left, as the next start finds it: a folder deleted where it is
// has its record, and a record the kill cut short while it was written (under its writing name)
// is removed without counting for a folder.
TEST_F(EditEnvTest, TheStartFinishesRecordedRemovalsAndDropsARecordCutShort) {
  const fs::path kept = dir_ / "kept";
  write_text(kept / "index.html", "mine");
  const fs::path site = dir_ / "site";
  write_text(site / "public" / "index.php", "<?php");
  // The record identifies the folder by its device and file numbers as well as its path, so these
  // have to be read while the folder exists.
  const auto id = platform::file_identity(site);
  ASSERT_TRUE(id) << id.error();
  write_text(removals_dir() / "a.in-place",
             fmt::format(R"({{"folder": "{}", "device": {}, "file": {}}})", site.string(), id->device, id->file));
  // The text breaks off inside the second key, after the path is already complete. A reader that
  // took the path from this torn text would delete the kept folder.
  write_text(removals_dir() / "b.in-place.writing", fmt::format(R"({{"folder": "{}", "dev)", kept.string()));

  // Finding and finishing are separate steps: this call reports what is left, and the deletion is
  // checked after finish_interrupted_removals.
  const auto left = find_interrupted_removals();
  EXPECT_EQ(left.in_place, std::vector<fs::path>{site});
  EXPECT_TRUE(left.folders.empty()) << ::testing::PrintToString(left.folders);
  ::testing::internal::CaptureStderr();
  finish_interrupted_removals(left);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvo] finished removing 1 folder that an interrupted removal left\n");
  EXPECT_FALSE(fs::exists(site));
  EXPECT_EQ(read_text(kept / "index.html"), "mine");
  // Both entries are gone, the finished record and the torn one, so a later start finds nothing to
  // do again.
  EXPECT_TRUE(fs::is_empty(removals_dir()));
}

// ---------------------------------------------------------------------------------------------
// The supervisor's hook around removals.

struct FakeSupervisor {
  // Guards the fields below while the fakes run. The tests read them without it, after run() has
  // returned and the removal has ended.
  std::mutex lock;
  std::vector<std::string> calls;
  std::set<std::string> running;
  std::string start_after_second_stop_all;  // a service a start brings up again meanwhile
  int stop_alls = 0;
  fs::path watched;          // a data folder whose presence each call notes
  std::vector<bool> listed;  // per call: the environment still in environments.json
  std::vector<bool> present; // per call: `watched` still on disk
  std::string env_id;
};
// The hooks are installed as plain function addresses with no context argument, so the state they
// share has to be global. install_fake resets it for each test that uses it.
FakeSupervisor FAKE;

// Adds one entry to calls, listed and present together, so the same index in the three lists
// describes the same moment.
void note(std::string call) {
  std::lock_guard hold(FAKE.lock);
  FAKE.calls.push_back(std::move(call));
  // A failed read of the list is turned into "no environment", so it is noted as false, just like
  // an environment that was removed.
  FAKE.listed.push_back(records::lookup_env(FAKE.env_id).value_or(std::nullopt).has_value());
  FAKE.present.push_back(fs::exists(FAKE.watched));
}

runtime::Task<Status> fake_stop(std::string env_id, std::string service_id) {
  // Called before the lock is taken below: note() takes the same mutex, which isn't recursive, so
  // the other order would deadlock.
  note("stop " + env_id + " " + service_id);
  std::lock_guard hold(FAKE.lock);
  FAKE.running.erase(service_id);
  co_return Status{};
}

runtime::Task<Status> fake_stop_all(std::string env_id) {
  note("stop all " + env_id);
  std::lock_guard hold(FAKE.lock);
  FAKE.running.clear();
  // The count goes up first, so the service appears during the second call, after running was
  // cleared. With "svc-redis" set, the first call leaves nothing running and the second leaves
  // svc-redis, as if it had started between the stop and the save.
  if (++FAKE.stop_alls == 2 && !FAKE.start_after_second_stop_all.empty()) {
    FAKE.running.insert(FAKE.start_after_second_stop_all);
  }
  co_return Status{};
}

bool fake_running(const std::string& service_id) {
  std::lock_guard hold(FAKE.lock);
  return FAKE.running.contains(service_id);
}

// Clears start_after_second_stop_all too, so a test has to set that field after this call, not
// before.
void install_fake(std::string env_id, fs::path watched) {
  std::lock_guard hold(FAKE.lock);
  FAKE.calls.clear();
  FAKE.running.clear();
  FAKE.listed.clear();
  FAKE.present.clear();
  FAKE.stop_alls = 0;
  FAKE.start_after_second_stop_all.clear();
  FAKE.env_id = std::move(env_id);
  FAKE.watched = std::move(watched);
  set_service_control({&fake_stop, &fake_stop_all, &fake_running});
}

TEST_F(EditEnvTest, RemovingAnEnvironmentStopsItTwiceBeforeTheSaveAndAgainWhatStartedMeanwhile) {
  const fs::path data = root() / "data" / "env-a";
  write_text(data / "svc-redis" / "dump.rdb", "x");
  write_text(data / "svc-node" / "log", "x");
  write_text(root() / "data" / "env-b" / "svc-other" / "db", "x");
  seed({environment("env-a", dir_ / "a", {service("svc-redis", "env-a", ServiceKind::Redis, "redis-5", 6379),
                                          service("svc-node", "env-a", ServiceKind::Node, "node-22", 3000)}),
        environment("env-b", dir_ / "b", {service("svc-other", "env-b", ServiceKind::Node, "node-22", 3001)})});
  install_fake("env-a", data / "svc-redis");
  {
    // The inner scope ends the lock before the removal starts; held any longer, it would block the
    // fakes while run() waits for them.
    std::lock_guard hold(FAKE.lock);
    FAKE.start_after_second_stop_all = "svc-redis";
  }

  ASSERT_TRUE(run(remove_env("env-a", false)));
  // svc-node gets no stop of its own, because after the second stop of everything just svc-redis
  // is reported as running.
  EXPECT_EQ(FAKE.calls, (std::vector<std::string>{"stop all env-a", "stop all env-a", "stop env-a svc-redis"}));
  EXPECT_EQ(FAKE.listed, (std::vector<bool>{true, true, false}));  // the last stop comes after the save
  EXPECT_EQ(FAKE.present, (std::vector<bool>{true, true, true}));  // and before the folder goes
  EXPECT_FALSE(fs::exists(data / "svc-redis"));
  EXPECT_FALSE(fs::exists(data / "svc-node"));
  // The services' folders are removed one by one; the environment's own data folder stays, and so
  // does the data of env-b.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::exists(root() / "data" / "env-b" / "svc-other" / "db"));
}

TEST_F(EditEnvTest, RemovingAServiceStopsItBeforeTheSave) {
  const fs::path data = root() / "data" / "env-a";
  write_text(data / "svc-redis" / "dump.rdb", "x");
  write_text(data / "svc-redis.tmp" / "#sql-1.MAI", "x");
  write_text(data / "svc-redis.files" / "out.csv", "x");
  // Shares its beginning with the removed service's id, so a removal that matched names by prefix
  // would wrongly take it along.
  write_text(data / "svc-redis-2.tmp" / "kept", "x");
  seed({environment("env-a", dir_ / "a", {service("svc-redis", "env-a", ServiceKind::Redis, "redis-5", 6379)})});
  install_fake("env-a", data / "svc-redis");

  auto env = run(remove_service("env-a", "svc-redis"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_TRUE(env->services.empty());
  EXPECT_EQ(FAKE.calls, (std::vector<std::string>{"stop env-a svc-redis"}));
  EXPECT_EQ(FAKE.present, (std::vector<bool>{true}));
  EXPECT_FALSE(fs::exists(data / "svc-redis"));
  EXPECT_FALSE(fs::exists(data / "svc-redis.tmp"));  // its temporary files go with it
  EXPECT_FALSE(fs::exists(data / "svc-redis.files"));  // and the files it wrote for SQL
  EXPECT_TRUE(fs::exists(data / "svc-redis-2.tmp" / "kept"));

  // An id that isn't plain reaches neither the supervisor nor the disk.
  for (const std::string bad : {"", "../..", ".."}) {
    auto refused = run(remove_service("env-a", bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The service id \"" + bad + "\" isn't valid, so nothing was removed.");
    auto env_refused = run(remove_env(bad, true));
    ASSERT_FALSE(env_refused);
    EXPECT_EQ(env_refused.error(), "The environment id \"" + bad + "\" isn't valid, so nothing was removed.");
  }
  // Still the one stop from the removal that went through; the six refused calls added none.
  EXPECT_EQ(FAKE.calls.size(), 1u);
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(EditEnvTest, WithoutASupervisorRemovalsStillWork) {
  write_text(root() / "data" / "env-a" / "svc-1" / "x", "x");
  seed({environment("env-a", dir_ / "a", {service("svc-1", "env-a", ServiceKind::Redis, "redis-5", 6379)})});
  ASSERT_TRUE(run(remove_service("env-a", "svc-1")));
  ASSERT_TRUE(run(remove_env("env-a", false)));
  // The file stays in place and holds an empty list.
  EXPECT_EQ(read_envs(envs_path()).value(), std::vector<Environment>{});
  EXPECT_FALSE(fs::exists(root() / "data" / "env-a" / "svc-1"));
}

// ---------------------------------------------------------------------------------------------
// Reserved ports on every way out.

// A PHP service in built-in mode next to an Nginx service: switching it to FastCGI takes a run.
std::vector<Environment> php_env(const fs::path& dir) {
  // The PHP service is put first on purpose of position: tests erase services.begin() to play its
  // removal, and services appended later come after the web server.
  auto p = service("svc-php", "env-a", ServiceKind::Php, "php-8.3", 8001);
  p.php = php("builtin");
  auto n = service("svc-web", "env-a", ServiceKind::Nginx, "nginx-1.30", 8002);
  n.web = WebSettings{"public", "static", std::nullopt};
  return {environment("env-a", dir / "a", {p, n})};
}

TEST_F(EditEnvTest, RefusalsAfterAPortSearchLeaveNoPortReserved) {
  seed(php_env(dir_.path()));
  const std::string before = read_text(envs_path());
  struct Case {
    const char* what;
    std::string service_id;
    UpdateServiceInput patch;
    std::string error;
  };
  UpdateServiceInput to_fastcgi;
  to_fastcgi.php = php("fastcgi", 4);
  // Starts from the valid FastCGI patch, so the change has a reason to look for ports before its
  // web part is refused. A refusal before the search would prove nothing about releasing them.
  auto bad_upstream = to_fastcgi;
  bad_upstream.web = WebSettings{"public", "PHP", std::nullopt};
  auto bad_doc_root = to_fastcgi;
  bad_doc_root.web = WebSettings{"pub\"lic", "php", std::nullopt};
  UpdateServiceInput web_switch;  // the PHP service's run is taken for the web server's sake
  web_switch.web = WebSettings{"$root", "php", std::nullopt};
  const Case cases[] = {
      {"an unknown upstream after the FastCGI switch", "svc-php", bad_upstream,
       "Unknown upstream \"PHP\" (expected php, proxy or static)."},
      {"a document root with a quote after the FastCGI switch", "svc-php", bad_doc_root,
       "The document root \"pub\"lic\" holds a double quote, a dollar sign or a control character. Change it in "
       "Edit service."},
      {"a document root with a dollar sign", "svc-web", web_switch,
       "The document root \"$root\" holds a double quote, a dollar sign or a control character. Change it in "
       "Edit service."},
  };
  for (const auto& c : cases) {
    auto env = run(update_service("env-a", c.service_id, c.patch));
    ASSERT_FALSE(env) << c.what;
    EXPECT_EQ(env.error(), c.error) << c.what;
    EXPECT_TRUE(reserved_ports_snapshot().empty()) << c.what;
    // As no case changes the file, each one starts from the same seeded list and their order
    // doesn't matter.
    EXPECT_EQ(read_text(envs_path()), before) << c.what;
  }
}

// Each web server refuses the document roots it would misread: Nginx a dollar sign (a variable),
// Apache only "${" (the only form it expands); both a double quote.
TEST_F(EditEnvTest, DocumentRootsAreCheckedForTheServerThatReadsThem) {
  auto a = service("svc-apache", "env-a", ServiceKind::Apache, "apache-2.4", 8003);
  a.web = WebSettings{"public", "static", std::nullopt};
  auto envs = php_env(dir_.path());
  // Appended last, so services.back() is the Apache service in the check of the one case that is
  // saved.
  envs[0].services.push_back(a);
  seed(envs);
  const std::string nginx_refusal =
      " holds a double quote, a dollar sign or a control character. Change it in Edit service.";
  const std::string apache_refusal =
      " holds a double quote, \"${\" or a control character, which Apache would read as more than a folder "
      "name. Change it in Edit service.";
  struct Case {
    std::string service_id;
    std::string doc_root;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"svc-apache", "pub$lic", ""},
      {"svc-apache", "${HOME}", "The document root \"${HOME}\"" + apache_refusal},
      {"svc-apache", "pub\"lic", "The document root \"pub\"lic\"" + apache_refusal},
      {"svc-web", "pub$lic", "The document root \"pub$lic\"" + nginx_refusal},
      {"svc-web", "${HOME}", "The document root \"${HOME}\"" + nginx_refusal},
      {"svc-web", "pub\"lic", "The document root \"pub\"lic\"" + nginx_refusal},
  };
  for (const auto& c : cases) {
    UpdateServiceInput patch;
    patch.web = WebSettings{c.doc_root, "static", std::nullopt};
    auto env = run(update_service("env-a", c.service_id, patch));
    if (c.error.empty()) {
      ASSERT_TRUE(env) << c.service_id << " " << c.doc_root << ": " << env.error();
      EXPECT_EQ(read_envs(envs_path())->front().services.back().web->doc_root, c.doc_root);
    } else {
      ASSERT_FALSE(env) << c.service_id << " " << c.doc_root;
      EXPECT_EQ(env.error(), c.error);
    }
  }

  AddServiceInput added;
  added.catalog_id = "apache-2.4";
  added.web = WebSettings{"${x}", "static", std::nullopt};
  auto refused = run(add_service("env-a", added));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The document root \"${x}\"" + apache_refusal);
  // The same variable without braces: "${x}" was refused just above, while "$x" is accepted.
  added.web->doc_root = "$x";
  EXPECT_TRUE(run(add_service("env-a", added)));
}

// Holds ENV_STORE_LOCK while the change does its port search, rewrites the file meanwhile as
// another writer would, and lets the change go on.
template <class T>
Result<T> race_with_writer(runtime::Task<Result<T>> change, const std::vector<Environment>& written) {
  // Taken before the change starts, so the change can't save until the other writer's list is in
  // place. The wait below ends once a port is reserved, which shows that the search was made on
  // the old list. The change must therefore reserve a port, with none reserved beforehand;
  // otherwise the loop never ends or ends too early.
  std::unique_lock hold(records::ENV_STORE_LOCK);
  auto result = runtime::spawn_future(std::move(change));
  while (reserved_ports_snapshot().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this function
  // has to return a result.
  EXPECT_TRUE(records::write_envs_json(envs_path(), written));
  // Has to come before get(): the change waits for this lock, and get() waits for the change.
  hold.unlock();
  return result.get();
}

TEST_F(EditEnvTest, AChangeThatLosesToARemovalSavesNothingAndReleasesItsPorts) {
  seed(php_env(dir_.path()));
  auto without_php = php_env(dir_.path());
  without_php[0].services.erase(without_php[0].services.begin());
  UpdateServiceInput to_fastcgi;
  to_fastcgi.php = php("fastcgi", 4);

  auto env = race_with_writer(update_service("env-a", "svc-php", to_fastcgi), without_php);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), "Service not found: svc-php");
  EXPECT_EQ(read_envs(envs_path()).value(), without_php);
  EXPECT_TRUE(reserved_ports_snapshot().empty());

  // The first half left a list without the PHP service, so the second half starts from a fresh
  // one. Here the other writer removes the whole environment while the new service's port is being
  // searched.
  seed(php_env(dir_.path()));
  AddServiceInput redis;
  redis.catalog_id = "redis-5";
  redis.name = "cache";
  auto added = race_with_writer(add_service("env-a", redis), {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Environment not found: env-a");
  EXPECT_EQ(read_envs(envs_path()).value(), std::vector<Environment>{});
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

TEST_F(EditEnvTest, ASwitchedUpstreamThatWasRemovedMeanwhileIsLeftOut) {
  seed(php_env(dir_.path()));
  auto without_php = php_env(dir_.path());
  without_php[0].services.erase(without_php[0].services.begin());
  UpdateServiceInput to_php;
  to_php.web = WebSettings{"public", "php", std::nullopt};

  // Switching the web server to PHP also reserves a run of ports for the PHP service. That service
  // is gone by the time of the save, yet the web server's own change still goes through and the
  // unused run is released.
  auto env = race_with_writer(update_service("env-a", "svc-web", to_php), without_php);
  ASSERT_TRUE(env) << env.error();
  ASSERT_EQ(env->services.size(), 1u);
  // The upstream was settled on the snapshot; the PHP service it named is gone.
  EXPECT_EQ(env->services[0].web, (WebSettings{"public", "php", "svc-php"}));
  EXPECT_EQ(read_envs(envs_path()).value(), std::vector<Environment>{*env});
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

TEST_F(EditEnvTest, TwentyAdditionsAtOnceGetTwentyPortsAndKeepNoneReserved) {
  seed({environment("env-a", dir_ / "a", {})});
  std::vector<std::future<Result<Environment>>> results;
  for (int i = 0; i < 20; ++i) {
    AddServiceInput in;
    in.catalog_id = i % 2 == 0 ? "node-22" : "php-8.3";
    in.name = "svc " + std::to_string(i);
    // Holds for i = 1, 5, 9, 13 and 17, so five of the twenty additions need three ports in a row
    // while others compete for the same range.
    if (i % 4 == 1) in.php = php("fastcgi", 3);
    results.push_back(runtime::spawn_future(add_service("env-a", in)));
  }
  // Results are collected after all twenty have been started, so the additions can overlap.
  // Waiting inside the first loop would run them one after another.
  for (auto& r : results) {
    auto env = r.get();
    ASSERT_TRUE(env) << env.error();
  }
  const auto saved = read_envs(envs_path()).value();
  // Twenty saved services show that no addition overwrote another's: each save has to build on the
  // list as it stands then, not on the one read before its port search.
  ASSERT_EQ(saved[0].services.size(), 20u);
  std::set<uint32_t> ports;
  for (const auto& s : saved[0].services) {
    ASSERT_TRUE(s.port) << s.name;
    // Counts the whole run of a FastCGI service, not just its first port: port 8001 with three
    // workers covers 8001, 8002 and 8003, so another service on 8002 is caught although the first
    // ports differ. The 32-bit type keeps the sum from wrapping near 65535.
    const uint32_t n = s.php && s.php->mode == "fastcgi" ? s.php->workers : 1;
    for (uint32_t p = *s.port; p < *s.port + n; ++p) EXPECT_TRUE(ports.insert(p).second) << "port " << p << " twice";
  }
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

}  // namespace
}  // namespace quarvo::store
