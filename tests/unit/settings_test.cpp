/*
 * Checks how settings.json is read, patched and saved, and when a change restarts the proxy's
 * listeners. Most tests write raw text into a temporary data root, send a JSON patch through the
 * same call that serves a settings change, then compare the answer, the file's exact text and the
 * calls recorded by a fake proxy. Reading is lenient key by key, while a patch with a wrongly
 * typed value is refused whole. The data root and the registered proxy control are process-wide
 * state, so the fixture sets the proxy up and clears it around each test.
 */
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/data_root.hpp"
#include "core/proxy_control.hpp"
#include "core/settings.hpp"
#include "fake_proxy.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace quarvo::core {
namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

// The exact text a save produces when every value but setupDone is at its default: sorted keys,
// two-space indent, no final newline. The order differs from the answer's, which starts with
// proxyPort.
constexpr std::string_view kDefaultsFile =
    "{\n"
    "  \"autoStartEnvs\": false,\n"
    "  \"httpsEnabled\": false,\n"
    "  \"httpsPort\": 8443,\n"
    "  \"minimizeToTray\": true,\n"
    "  \"proxyPort\": 8080,\n"
    "  \"setupDone\": true,\n"
    "  \"terminalShell\": \"auto\"\n"
    "}";

// Registers a fake proxy for the length of one test. The pointer is cleared in the destructor
// body, which runs before proxy_ is destroyed, so the global never points at a dead object.
class SettingsTest : public quarvo::testing::DataRootTest {
 protected:
  SettingsTest() { set_proxy_control(&proxy_); }
  ~SettingsTest() override { set_proxy_control(nullptr); }

  std::filesystem::path file() const { return root() / "settings.json"; }

  // Runs a patch to completion and blocks for the answer. The text must be valid JSON, since
  // value() is called on the parse result; a patch that parses but breaks the type rules returns
  // its error before the change is started.
  Result<std::string> set(std::string_view patch_json) {
    auto patch = read_settings_patch(json::parse(patch_json).value());
    if (!patch) return fail(patch.error());
    return runtime::spawn_future(system_set_settings(*patch)).get();
  }

  // Builds the expected answer from its fields, given without braces. Answers are compared as
  // text, so key order and the lack of spaces matter, and dataRoot has to come last.
  std::string answer(std::string_view fields) const {
    return "{" + std::string(fields) + ",\"dataRoot\":" + json::quote(root().string()) + "}";
  }

  quarvo::testing::FakeProxy proxy_;
};

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(system_get_settings(),
            answer("\"proxyPort\":8080,\"httpsEnabled\":false,\"httpsPort\":8443,"
                   "\"autoStartEnvs\":false,\"minimizeToTray\":true,\"setupDone\":false,"
                   "\"terminalShell\":\"auto\""));
  EXPECT_FALSE(platform::path_exists(file()));
}

TEST_F(SettingsTest, SetupDoneFollowsTheWholeFile) {
  // Any file that parses to something other than null counts as set up, even a bare number. Only a
  // real boolean false inside an object overrides that: setupDone 1 has the wrong type, so it
  // falls back to true.
  const std::pair<std::string_view, bool> cases[] = {
      {"{}", true},   {"[]", true},     {"5", true},   {"\"text\"", true}, {"false", true},
      {"null", false}, {"{", false},    {"", false},   {"\xEF\xBB\xBF{}", false},
      {"{} x", false}, {"{\"a\":\"\xFF\"}", false},
      {"{\"setupDone\":false}", false}, {"{\"setupDone\":1}", true},
  };
  for (const auto& [text, setup_done] : cases) {
    write_text(file(), text);
    EXPECT_EQ(read_settings().value().setup_done, setup_done) << text;
  }
}

TEST_F(SettingsTest, EachKeyFallsBackAlone) {
  // A port counts only when written as an integer from 1 to 65535. 3000.0 and 3e3 equal 3000 in
  // value but not in form, so both give 8080.
  const std::pair<std::string_view, uint16_t> ports[] = {
      {"70000", 8080}, {"0", 8080}, {"-1", 8080}, {"8080.5", 8080}, {"3000.0", 8080},
      {"3e3", 8080},   {"\"8080\"", 8080}, {"null", 8080}, {"3000", 3000}, {"65535", 65535},
  };
  for (const auto& [value, expected] : ports) {
    // The other keys hold values that differ from their defaults, so a bad port that reset the
    // whole file would show up here.
    write_text(file(), "{\"proxyPort\":" + std::string(value) +
                           ",\"httpsPort\":9443,\"autoStartEnvs\":true,\"terminalShell\":\"cmd\"}");
    const Settings s = read_settings().value();
    EXPECT_EQ(s.proxy_port, expected) << value;
    EXPECT_EQ(s.https_port, 9443);
    EXPECT_TRUE(s.auto_start_envs);
    EXPECT_EQ(s.terminal_shell, "cmd");
  }
  // Shell names match by exact case, and an unknown name reads as auto.
  const std::pair<std::string_view, std::string_view> shells[] = {
      {"\"PowerShell\"", "auto"}, {"\"CMD\"", "auto"},   {"\"bash\"", "auto"},
      {"\"gitbash\"", "gitbash"}, {"\"powershell\"", "powershell"}, {"5", "auto"},
  };
  for (const auto& [value, expected] : shells) {
    write_text(file(), "{\"terminalShell\":" + std::string(value) + "}");
    EXPECT_EQ(read_settings().value().terminal_shell, expected) << value;
  }
  write_text(file(), R"({"minimizeToTray":"no","httpsEnabled":1,"proxyPort":1,"proxyPort":2})");
  const Settings s = read_settings().value();
  EXPECT_TRUE(s.minimize_to_tray);
  EXPECT_FALSE(s.https_enabled);
  EXPECT_EQ(s.proxy_port, 2);  // a repeated key: the last one counts
}

// A file that doesn't read as settings is read as the defaults, and the first change keeps it
// as settings.json.damaged (over an older one) before writing the new file, saying so once.
TEST_F(SettingsTest, ADamagedFileIsKeptBesideOnTheFirstChange) {
  const auto damaged = root() / "settings.json.damaged";
  // These own their text because the last one holds a NUL byte. Its length of 4 is explicit;
  // without it the string would stop at the NUL and become a sound {}. The array is valid JSON and
  // reads without error, yet a change still treats it as damaged because it isn't a map.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"proxyPort\": 3000,", "parse error"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"[1, 2]", "invalid type: sequence, expected a map"},
      {std::string("{}\0{", 4), "NUL"},
  };
  for (const auto& [text, reason] : cases) {
    // Put back on every round, so the check below proves that an existing copy is replaced.
    write_text(damaged, "an older damaged file");
    write_text(file(), text);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set(R"({"autoStartEnvs":true})"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(damaged), text) << reason;
    EXPECT_TRUE(err.starts_with("[quarvo] settings.json can't be read (")) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("; it was kept as settings.json.damaged and the settings start again from their "
                              "defaults\n")) << err;
    EXPECT_TRUE(read_settings().value().auto_start_envs) << reason;

    // The new file is sound: the next change keeps nothing and says nothing.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set(R"({"minimizeToTray":false})"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_text(damaged), text);
  }
  // A sound file and a missing one leave no damaged copy.
  std::filesystem::remove(damaged);
  // With no file, the first empty patch creates one and the second rewrites a sound one, which
  // covers both cases.
  std::filesystem::remove(file());
  ASSERT_TRUE(set("{}"));
  ASSERT_TRUE(set("{}"));
  EXPECT_FALSE(platform::path_exists(damaged));
}

// A file that is there but can't be read (the descriptor limit, a folder in its place) is never
// taken for the defaults: reading and changing fail with the reason, nothing is written over it
// or moved aside, and no listener moves.
TEST_F(SettingsTest, AFileThatCantBeReadFailsEveryReaderAndWriter) {
  const std::string stored = R"({"proxyPort":3000,"setupDone":true})";
  write_text(file(), stored);
  {
    // Held only inside this block, because read_text below needs a descriptor of its own.
    const quarvo::testing::DescriptorsExhausted exhausted;
    EXPECT_EQ(read_settings().error(), "Couldn't read settings.json: Too many open files (os error 24)");
    EXPECT_EQ(system_get_settings().error(), read_settings().error());
    const auto changed = change_settings([](Settings& s) { s.proxy_port = 4000; });
    EXPECT_EQ(changed.error(), read_settings().error());
    // Building a URL needs the stored settings too, so it passes the read error on instead of
    // answering from the default port.
    EXPECT_EQ(env_url("shop.localhost").error(), read_settings().error());
  }
  EXPECT_EQ(read_text(file()), stored);
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(read_settings().error(), "Couldn't read settings.json: Is a directory (os error 21)");
  const auto r = set(R"({"proxyPort":4000})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), read_settings().error());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_FALSE(platform::path_exists(root() / "settings.json.damaged"));
  EXPECT_TRUE(proxy_.calls().empty());
}

TEST_F(SettingsTest, EmptyPatchRewritesAllSevenKeysInOrder) {
  // The unknown key is dropped, the bad port becomes 8080 and cmd survives. setupDone is written
  // as true because the file was already an object.
  write_text(file(), R"({"zzz":1,"proxyPort":"bad","terminalShell":"cmd"})");
  auto r = set("{}");
  ASSERT_TRUE(r);
  std::string expected(kDefaultsFile);
  // The search includes both quotes, 6 characters in all, so it skips "autoStartEnvs" and finds
  // only the shell's value.
  expected.replace(expected.find("\"auto\""), 6, "\"cmd\"");
  EXPECT_EQ(read_text(file()), expected);
  EXPECT_TRUE(proxy_.calls().empty());
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 1);
}

TEST_F(SettingsTest, PatchRulesAndAnswer) {
  // Values of the right type that can't be used are passed over without an error: port 0, the
  // miscased shell, httpsEnabled, dataRoot and the null port leave the settings as they were,
  // while the three usable booleans are applied.
  auto r = set(R"({"proxyPort":0,"terminalShell":"PowerShell","httpsEnabled":true,"dataRoot":"/x",)"
               R"("autoStartEnvs":true,"minimizeToTray":false,"setupDone":true,"httpsPort":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, answer("\"proxyPort\":8080,\"httpsEnabled\":false,\"httpsPort\":8443,"
                       "\"autoStartEnvs\":true,\"minimizeToTray\":false,\"setupDone\":true,"
                       "\"terminalShell\":\"auto\""));
  EXPECT_EQ(*r, system_get_settings());
  EXPECT_TRUE(proxy_.calls().empty());
}

TEST_F(SettingsTest, RefusedPatchesTouchNothing) {
  write_text(file(), "{}");
  // Unlike port 0, which fits u16 and is ignored, 65536 doesn't fit and refuses the whole patch. A
  // repeated key is also an error here, though in the stored file the last one counts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"proxyPort":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"proxyPort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"httpsPort":8443.0})", "invalid type: floating point `8443.0`, expected u16"},
      {R"({"setupDone":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"terminalShell":1})", "invalid type: integer `1`, expected a string"},
      {R"({"setupDone":true,"setupDone":false})", "duplicate field `setupDone`"},
      {"[]", "invalid type: sequence, expected struct SettingsPatch"},
      {"null", "invalid type: null, expected struct SettingsPatch"},
  };
  for (const auto& [patch, error] : cases) {
    auto r = set(patch);
    ASSERT_FALSE(r) << patch;
    EXPECT_EQ(r.error(), error);
    // A change that went through would have rewritten {} with all seven keys, so unchanged text
    // means nothing was saved.
    EXPECT_EQ(read_text(file()), "{}");
  }
}

TEST_F(SettingsTest, ListenerRestarts) {
  ASSERT_TRUE(set(R"({"proxyPort":8080})"));  // the stored value: nothing restarts
  EXPECT_TRUE(proxy_.calls().empty());
  ASSERT_TRUE(set(R"({"proxyPort":9000})"));
  EXPECT_EQ(proxy_.calls(), (std::vector<std::string>{"cancel", "http 9000"}));
  // Forgets the earlier calls so that the next check sees only what its own patch caused.
  proxy_.clear();
  ASSERT_TRUE(set(R"({"httpsPort":9443})"));  // HTTPS is off: only stored
  EXPECT_TRUE(proxy_.calls().empty());
  EXPECT_EQ(read_settings().value().https_port, 9443);

  // With HTTPS on, both listeners move, the HTTP proxy first.
  write_text(file(), R"({"httpsEnabled":true,"proxyPort":9000,"httpsPort":9443})");
  // HTTPS was switched on by writing the file, since a patch doesn't change httpsEnabled. One
  // cancel covers both listeners.
  ASSERT_TRUE(set(R"({"httpsPort":10443,"proxyPort":9001})"));
  EXPECT_EQ(proxy_.calls(), (std::vector<std::string>{"cancel", "http 9001", "https 10443"}));
}

TEST_F(SettingsTest, FailedSaveAnswersTheOldValuesAndRestartsNothing) {
  write_text(file(), R"({"proxyPort":3000})");
  // A folder where the temporary file must go makes the save fail, as a read-only folder does.
  write_text(platform::pid_temp_path(file()) / "x", "");
  auto r = set(R"({"proxyPort":4000,"autoStartEnvs":true})");
  // A failed save is still a successful call; the caller learns of it from the old values in the
  // answer.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, system_get_settings());
  EXPECT_EQ(read_settings().value().proxy_port, 3000);
  EXPECT_FALSE(read_settings().value().auto_start_envs);
  EXPECT_TRUE(proxy_.calls().empty());
  EXPECT_EQ(read_text(file()), R"({"proxyPort":3000})");
}

TEST_F(SettingsTest, ReadOnlyDataFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::filesystem::permissions(root(), std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
  auto r = set(R"({"proxyPort":4000})");
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and the
  // folder would stay read-only for the cleanup.
  std::filesystem::permissions(root(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_settings().value().proxy_port, 8080);
  EXPECT_TRUE(proxy_.calls().empty());
}

TEST_F(SettingsTest, ConcurrentChangesAreNotLost) {
  write_text(file(), R"({"proxyPort":3000})");
  std::vector<std::thread> threads;
  // 8 threads add 1 ten times each, so 3000 must end at 3080. If reading, changing and saving
  // weren't one exclusive step, two threads could start from the same port and one increment would
  // vanish.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(change_settings([](Settings& s) { s.proxy_port = static_cast<uint16_t>(s.proxy_port + 1); }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_settings().value().proxy_port, 3080);
}

// Uses no fixture, and resets the data root in case an earlier test left one set. The path is then
// relative, so the file lands in the current folder.
TEST(SettingsWithoutDataRoot, UseTheWorkingFolder) {
  quarvo::testing::TempDir dir;
  core::testing::reset_data_root();
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(settings_path(), "settings.json");
  Settings stored;
  stored.proxy_port = 3100;
  save_settings(stored);
  const Settings s = read_settings().value();
  // The working folder belongs to the whole process, so it is put back before the remaining checks
  // and before the temporary folder goes away.
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(s.proxy_port, 3100);
  EXPECT_EQ(s.data_root, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
}

}  // namespace
}  // namespace quarvo::core
