#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "core/proxy_control.hpp"
#include "fake_proxy.hpp"
#include "fake_shell.hpp"
#include "ipc/command_table.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/local_sockets.hpp"
#include "test_support.hpp"

namespace quarvo::ipc {
namespace {

using namespace std::chrono_literals;

using quarvo::testing::CapturingResponder;

// The program's task group, fresh for each test, as the table and the quit sequence share it.
std::shared_ptr<runtime::TaskGroup> fresh_tasks() {
  app::set_running_tasks(runtime::TaskGroup::create());
  return app::running_tasks();
}

class CommandTableTest : public quarvo::testing::DataRootTest {
 protected:
  CommandTableTest() { app::bind_commands(table_, shell_); }
  ~CommandTableTest() override {
    auto idle = runtime::spawn_future(tasks_->wait_idle(5s));
    EXPECT_TRUE(idle.wait_for(10s) == std::future_status::ready && idle.get());
  }

  // Invokes a command with a JSON payload and waits for its one answer ("ok ..." / "err ...");
  // "not handled" when the table doesn't know the name.
  std::string call(const std::string& name, std::string_view payload_json) {
    return call_with(name, json::parse(payload_json).value());
  }
  std::string call_with(const std::string& name, std::variant<json::Value, shell::RawBody> payload) {
    auto responder = std::make_shared<CapturingResponder>();
    if (!table_.invoke({name, std::move(payload), responder})) return "not handled";
    return responder->wait();
  }

  quarvo::testing::FakeShell shell_;
  std::shared_ptr<runtime::TaskGroup> tasks_ = fresh_tasks();
  CommandTable table_{tasks_};
};

// Every command of the table is reached by its name and runs where its mode says: a quick one
// answers on the caller's thread before invoke returns, a task on the runtime. A bytes payload
// fails the first argument's decoding, so each command answers without doing its work.
TEST_F(CommandTableTest, EachCommandRunsWhereItsModeSays) {
  for (const auto& spec : command_specs()) {
    if (spec.args.empty()) continue;  // it would run; covered by the commands' own tests
    auto responder = std::make_shared<CapturingResponder>();
    ASSERT_TRUE(table_.invoke({std::string(spec.name), shell::RawBody{"x"}, responder})) << spec.name;
    if (spec.mode == Mode::Quick) {
      EXPECT_EQ(responder->answers(), 1) << spec.name;
    }
    const std::string answer = responder->wait();
    EXPECT_TRUE(answer.starts_with(fmt::format("err invalid args `{}` for command `{}`: ", spec.args[0].key, spec.name)))
        << answer;
    EXPECT_EQ(responder->answered_on() == std::this_thread::get_id(), spec.mode == Mode::Quick) << spec.name;
  }
}

// A name is known only when it is one of the table's exactly: near misses of every name and
// names of every length up to far past the longest are refused before anything runs.
TEST_F(CommandTableTest, UnknownNamesOfAnyLengthAreRefused) {
  std::vector<std::string> names;
  for (size_t n = 0; n <= 64; ++n) names.push_back(std::string(n, 'e'));
  for (const auto& spec : command_specs()) {
    const std::string name(spec.name);
    names.push_back(name + "_");
    names.push_back(name.substr(0, name.size() - 1));
    names.push_back("x" + name);
    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.push_back(upper);
  }
  for (const auto& name : names) EXPECT_EQ(call(name, "{}"), "not handled") << name;
}

TEST_F(CommandTableTest, ArgumentDecoding) {
  const std::string missing = "command envs_get missing required key envId";
  struct Case {
    std::string name;
    std::string payload;
    std::string answer;
  };
  const Case table[] = {
      {"envs_get", "{}", "err invalid args `envId` for command `envs_get`: " + missing},
      {"envs_get", R"({"envId":5})",
       "err invalid args `envId` for command `envs_get`: invalid type: integer `5`, expected a string"},
      {"envs_get", R"({"envId":null})",
       "err invalid args `envId` for command `envs_get`: invalid type: null, expected a string"},
      {"envs_get", "[]", "err invalid args `envId` for command `envs_get`: " + missing},
      {"envs_get", "\"envId\"", "err invalid args `envId` for command `envs_get`: " + missing},
      {"envs_get", R"({"envId":"nope","extra":[1,2]})", "ok null"},
      {"envs_list", "[]", "ok []"},
      {"envs_list", R"({"anything":true})", "ok []"},
      {"terminal_resize", R"({"id":"t","cols":70000,"rows":30})",
       "err invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
      {"terminal_resize", R"({"id":"t","cols":80})",
       "err invalid args `rows` for command `terminal_resize`: command terminal_resize missing required key rows"},
      // The first failing argument in table order wins.
      {"terminal_resize", R"({"rows":-1})",
       "err invalid args `id` for command `terminal_resize`: command terminal_resize missing required key id"},
      {"services_logs", R"({"serviceId":"s","limit":-1})",
       "err invalid args `limit` for command `services_logs`: invalid value: integer `-1`, expected usize"},
      {"services_logs", R"({"serviceId":"s","limit":null})", "ok []"},
      {"services_logs", R"({"serviceId":"s"})", "ok []"},
      {"services_logs", R"({"serviceId":"s","limit":2.5})",
       "err invalid args `limit` for command `services_logs`: invalid type: floating point `2.5`, expected usize"},
      {"system_disable_https", "{}",
       "err invalid args `removeCa` for command `system_disable_https`: command system_disable_https missing required key removeCa"},
      {"system_disable_https", R"({"removeCa":null})",
       "err invalid args `removeCa` for command `system_disable_https`: invalid type: null, expected a boolean"},
      {"system_disable_https", R"({"removeCa":false})",
       R"(ok {"enabled":false,"port":8443,"running":false,"caInstalled":false})"},
      {"tools_open_phpmyadmin", "{}", "err Install phpMyAdmin from Packages."},
      {"tools_open_phpmyadmin", R"({"envId":3})",
       "err invalid args `envId` for command `tools_open_phpmyadmin`: invalid type: integer `3`, expected a string"},
      {"envs_remove", R"({"envId":"e"})", "ok null"},
      {"envs_remove", R"({"envId":"e","deleteFiles":"yes"})",
       "err invalid args `deleteFiles` for command `envs_remove`: invalid type: string \"yes\", expected a boolean"},
      {"packages_add_release", R"({"kind":"PHP","version":"8.3"})",
       "err invalid args `kind` for command `packages_add_release`: unknown variant `PHP`, expected one of "
       "`node`, `php`, `python`, `mysql`, `postgres`, `redis`, `mongodb`, `caddy`, `nginx`, `apache`, "
       "`phpmyadmin`, `mailpit`, `custom`"},
      {"packages_releases", R"({"kind":1})",
       "err invalid args `kind` for command `packages_releases`: invalid type: integer `1`, expected a string"},
      {"services_kill_process", R"({"envId":"e","serviceId":"s","pid":4294967296})",
       "err invalid args `pid` for command `services_kill_process`: invalid value: integer `4294967296`, expected u32"},
      {"envs_create", R"({"input":5})",
       "err invalid args `input` for command `envs_create`: invalid type: integer `5`, expected struct CreateEnvInput"},
      {"system_set_settings", "{}",
       "err invalid args `patch` for command `system_set_settings`: command system_set_settings missing required key patch"},
      {"system_set_settings", R"({"patch":null})",
       "err invalid args `patch` for command `system_set_settings`: invalid type: null, expected struct SettingsPatch"},
      {"system_set_settings", R"({"patch":{"proxyPort":"x"}})",
       "err invalid args `patch` for command `system_set_settings`: invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : table) EXPECT_EQ(call(c.name, c.payload), c.answer) << c.name << " " << c.payload;
}

TEST_F(CommandTableTest, NamesMatchExactly) {
  for (const std::string name : {"Envs_list", "envs_list ", " envs_list", "envs_lis", "envs_li", "",
                                 "system_get_settings_now_", "ENVS_LIST", "envs-list"}) {
    EXPECT_EQ(call(name, "{}"), "not handled") << name;
  }
  EXPECT_EQ(call("envs_list", "{}"), "ok []");
}

TEST_F(CommandTableTest, BytesPayloads) {
  EXPECT_EQ(call_with("envs_get", shell::RawBody{"abc"}),
            "err invalid args `envId` for command `envs_get`: command envs_get expected a value for "
            "key envId but the IPC call used a bytes payload");
  EXPECT_EQ(call_with("tools_open_phpmyadmin", shell::RawBody{""}),
            "err invalid args `envId` for command `tools_open_phpmyadmin`: command tools_open_phpmyadmin "
            "expected a value for key envId but the IPC call used a bytes payload");
  EXPECT_EQ(call_with("envs_list", shell::RawBody{"abc"}), "ok []");
}

TEST_F(CommandTableTest, QuickCommandsAnswerBeforeInvokeReturns) {
  auto responder = std::make_shared<CapturingResponder>();
  ASSERT_TRUE(table_.invoke({"system_get_settings", json::Value(json::Object{}), responder}));
  EXPECT_EQ(responder->answers(), 1);
}

TEST_F(CommandTableTest, TaskAnswersComeInAnyOrder) {
  std::latch release(1);
  shell_.folder_dialog = [&]() -> Result<std::optional<std::filesystem::path>> {
    release.wait();
    return std::optional<std::filesystem::path>("/home/user/Projekte/caf\xC3\xA9");
  };
  auto first = std::make_shared<CapturingResponder>();
  auto second = std::make_shared<CapturingResponder>();
  ASSERT_TRUE(table_.invoke({"system_pick_folder", json::Value(json::Object{}), first}));
  ASSERT_TRUE(table_.invoke(
      {"system_set_settings", json::parse(R"({"patch":{"autoStartEnvs":true}})").value(), second}));
  EXPECT_TRUE(second->wait().starts_with("ok {\"proxyPort\":8080"));
  EXPECT_EQ(first->answers(), 0);
  release.count_down();
  EXPECT_EQ(first->wait(), "ok \"/home/user/Projekte/caf\xC3\xA9\"");
}

TEST_F(CommandTableTest, FolderPicker) {
  shell_.folder_dialog = [] { return Result<std::optional<std::filesystem::path>>(std::nullopt); };
  EXPECT_EQ(call("system_pick_folder", R"({"ignored":1})"), "ok null");
  shell_.folder_dialog = nullptr;  // no dialog can be shown
  EXPECT_EQ(call("system_pick_folder", "{}"), "err The folder dialog failed: no dialog");
  shell_.folder_dialog = []() -> Result<std::optional<std::filesystem::path>> {
    throw std::runtime_error("the dialog's answer got lost");
  };
  EXPECT_EQ(call("system_pick_folder", "{}"), "err The folder dialog failed: the dialog's answer got lost");
}

TEST_F(CommandTableTest, SystemInfoAndEnvUrl) {
  quarvo::testing::FakeProxy proxy;
  // PHP's workers listen on local sockets wherever the build has them.
  const std::string sockets = platform::servers_use_local_sockets() ? "true" : "false";
  EXPECT_EQ(call("system_info", "{}"),
            "ok {\"platform\":\"win32\",\"arch\":\"x64\",\"version\":\"0.1.2\",\"dataRoot\":" +
                json::quote(root().string()) +
                ",\"proxyPort\":8080,\"proxyRunning\":false,\"httpsPort\":8443,\"httpsRunning\":false,"
                "\"otherPlatformIds\":[],\"localSockets\":" +
                sockets + "}");
  EXPECT_EQ(core::env_url("shop.localhost"), "http://shop.localhost:8080");

  core::set_proxy_control(&proxy);
  proxy.http = {true, 8081};
  proxy.https = {true, 8443};
  // HTTPS is off in the settings: the HTTP address, with the port the proxy really bound.
  EXPECT_EQ(core::env_url("shop.localhost"), "http://shop.localhost:8081");
  EXPECT_TRUE(call("system_info", "{}").ends_with(
      "\"proxyPort\":8081,\"proxyRunning\":true,\"httpsPort\":8443,\"httpsRunning\":true,\"otherPlatformIds\":[],"
      "\"localSockets\":" + sockets + "}"));
  quarvo::testing::write_text(root() / "settings.json", R"({"httpsEnabled":true})");
  EXPECT_EQ(core::env_url("shop.localhost"), "https://shop.localhost:8443");
  proxy.https = {false, 0};
  EXPECT_EQ(core::env_url("shop.localhost"), "http://shop.localhost:8081");
  core::set_proxy_control(nullptr);
}

TEST_F(CommandTableTest, QuitAsksTheLoopToExitAndRefusesWhatComesAfter) {
  EXPECT_EQ(call("system_quit", "{}"), "ok null");
  EXPECT_EQ(call("envs_list", "{}"), "err Quarvo is quitting: envs_list wasn't run.");
  EXPECT_EQ(call("system_set_settings", R"({"patch":{"proxyPort":3000}})"),
            "err Quarvo is quitting: system_set_settings wasn't run.");
  EXPECT_EQ(call("system_quit", "{}"), "err Quarvo is quitting: system_quit wasn't run.");
  ASSERT_TRUE(shell_.drain_until([&] { return !shell_.calls().empty(); }));
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"exit 0"}));
  EXPECT_FALSE(std::filesystem::exists(root() / "settings.json"));
}

TEST_F(CommandTableTest, OpenCommandsNeedAKnownEnvironment) {
  for (const std::string name : {"envs_open_folder", "envs_open_browser", "envs_open_terminal", "envs_open_editor"}) {
    EXPECT_EQ(call(name, R"({"envId":"no such id"})"), "err Environment not found: no such id") << name;
  }
  EXPECT_TRUE(shell_.calls().empty());
}

}  // namespace
}  // namespace quarvo::ipc
