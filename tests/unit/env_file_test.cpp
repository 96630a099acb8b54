#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/data_root.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/protect.hpp"
#include "records/env_file.hpp"
#include "test_support.hpp"

namespace quarvo::records {
namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

const std::filesystem::path kFixtures = QUARVO_FIXTURES;

// Protected values differ at every save; golden files show them as "<protected>".
std::string mask_protected(const std::string& text) {
  static const std::regex protected_value("\"qvp1:[A-Za-z0-9+/=]+\"");
  return std::regex_replace(text, protected_value, "\"<protected>\"");
}

class EnvFileTest : public quarvo::testing::DataRootTest {
 protected:
  std::filesystem::path file() const { return root() / "environments.json"; }
  std::vector<Environment> fixture(std::string_view name) {
    auto envs = read_envs(kFixtures / "envs" / name);
    EXPECT_TRUE(envs.has_value()) << name;
    return envs.value_or(std::vector<Environment>{});
  }
};

TEST_F(EnvFileTest, GoldenFileForm) {
  const auto envs = fixture("plain-passwords.json");
  ASSERT_EQ(envs.size(), 2u);
  ASSERT_TRUE(write_envs_json(file(), envs));
  const std::string written = read_text(file());
  EXPECT_EQ(mask_protected(written), read_text(kFixtures / "envs" / "two-environments.json"));
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 1);
}

TEST_F(EnvFileTest, PasswordsAreStoredProtectedAndAnsweredPlain) {
  const auto envs = fixture("plain-passwords.json");
  ASSERT_TRUE(write_envs_json(file(), envs));
  const std::string written = read_text(file());
  EXPECT_EQ(written.find("s3cret admin"), std::string::npos);
  EXPECT_EQ(written.find("db pass"), std::string::npos);

  const auto loaded = read_envs(file()).value();
  EXPECT_EQ(loaded, envs);
  EXPECT_EQ(loaded[0].blueprint->admin_password->plain(), "s3cret admin");
  EXPECT_EQ(loaded[0].blueprint->db_password.plain(), "db pass \"quoted\"");
  const std::string answer = env_record_serialize(loaded[0]);
  EXPECT_NE(answer.find(R"("adminPassword":"s3cret admin")"), std::string::npos);
  EXPECT_NE(answer.find(R"("dbPassword":"db pass \"quoted\"")"), std::string::npos);
}

// The "dbPassword" and "adminPassword" values of a file, as written.
std::vector<std::string> stored_passwords(const std::string& text) {
  static const std::regex member("\"(?:db|admin)Password\": (\"[^\"\\\\]*(?:\\\\.[^\"\\\\]*)*\")");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

TEST_F(EnvFileTest, AProtectedValueThatCantBeRestoredIsKeptAsItIs) {
  const auto envs = fixture("plain-passwords.json");
  ASSERT_TRUE(write_envs_json(file(), envs));
  const std::string written = read_text(file());
  const auto stored = stored_passwords(written);
  ASSERT_EQ(stored.size(), 2u);

  // Another user (another key) reads the file: the list still loads; the values are no password.
  quarvo::testing::TempDir other;
  quarvo::testing::ScopedEnv other_config("XDG_CONFIG_HOME", other.path().string());
  const auto loaded = read_envs(file());
  ASSERT_TRUE(loaded.has_value());
  const Secret& db = loaded->at(0).blueprint->db_password;
  EXPECT_FALSE(db.readable());
  EXPECT_EQ(db.plain(), "");
  const std::string answer = env_record_serialize(loaded->at(0));
  EXPECT_NE(answer.find(R"("adminUser":"admin","dbName")"), std::string::npos) << answer;  // no adminPassword
  EXPECT_NE(answer.find(R"("dbPassword":"")"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("qvp1:"), std::string::npos) << answer;

  // Saved again they are written exactly as they were stored, never wrapped again, and no key is
  // made for this user since nothing new needed protecting.
  ASSERT_TRUE(write_envs_json(file(), *loaded));
  EXPECT_EQ(stored_passwords(read_text(file())), stored);
  EXPECT_FALSE(platform::path_exists(other / "quarvo-keys" / "user.key"));
}

TEST_F(EnvFileTest, ADamagedKeyBlocksOnlyANewSecret) {
  auto envs = fixture("plain-passwords.json");
  ASSERT_TRUE(write_envs_json(file(), envs));
  const auto stored = stored_passwords(read_text(file()));

  // A key file of the wrong length, in a configuration folder of its own (keys are kept once read).
  quarvo::testing::TempDir other;
  quarvo::testing::ScopedEnv other_config("XDG_CONFIG_HOME", other.path().string());
  const auto key = other / "quarvo-keys" / "user.key";
  write_text(key, "short");
  auto loaded = read_envs(file()).value();

  // A change that stores no new secret goes through; the stored values stay byte for byte.
  loaded[1].name = "Renamed";
  ASSERT_TRUE(write_envs_json(file(), loaded));
  EXPECT_EQ(stored_passwords(read_text(file())), stored);

  // A new plain secret needs the key and fails with its sentence; the damaged key is kept.
  const std::string before = read_text(file());
  loaded[0].blueprint->db_password = Secret("a new one");
  auto refused = write_envs_json(file(), loaded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't protect a stored password: The key file " + key.string() + " is damaged.");
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(read_text(key), "short");
}

TEST_F(EnvFileTest, PlainValuesOfAnOlderFileAreProtectedWhenTheKeyAllows) {
  write_text(file(), read_text(kFixtures / "envs" / "plain-passwords.json"));
  {
    // With a damaged key they are written back as they were rather than blocking the change.
    quarvo::testing::TempDir other;
    quarvo::testing::ScopedEnv other_config("XDG_CONFIG_HOME", other.path().string());
    write_text(other / "quarvo-keys" / "user.key", "short");
    ASSERT_TRUE(write_envs_json(file(), read_envs(file()).value()));
    EXPECT_EQ(stored_passwords(read_text(file())),
              (std::vector<std::string>{R"("s3cret admin")", R"("db pass \"quoted\"")"}));
  }
  // With a usable key the next save protects them.
  ASSERT_TRUE(write_envs_json(file(), read_envs(file()).value()));
  const std::string written = read_text(file());
  EXPECT_EQ(written.find("s3cret admin"), std::string::npos);
  EXPECT_EQ(read_envs(file())->at(0).blueprint->admin_password, Secret("s3cret admin"));
}

TEST_F(EnvFileTest, WhatLoadsAndWhatDoesNot) {
  const std::string one = read_text(kFixtures / "envs" / "plain-passwords.json");
  struct Case {
    std::string_view name;
    std::string text;
    size_t count;  // a text that doesn't parse gives no environments
  };
  const Case cases[] = {
      {"empty list", "[]", 0},
      {"white space then empty list", " \n\t[]", 0},
      {"only white space", "  \n", 0},
      {"empty file", "", 0},
      {"a single object", R"({"id":"e"})", 0},
      {"list and newline", one + "\n", 2},
      {"list and more", one + "\nx", 0},
      {"byte-order mark", "\xEF\xBB\xBF" + one, 0},
      {"latin-1 text", "[{\"name\":\"caf\xE9\"}]", 0},
      {"an unknown kind in one of the records", [&] {
         std::string t = one;
         t.replace(t.find("\"kind\": \"php\""), 13, "\"kind\": \"hhvm\"");
         return t;
       }(), 0},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    const auto envs = read_envs(file());
    ASSERT_TRUE(envs.has_value()) << c.name;
    EXPECT_EQ(envs->size(), c.count) << c.name;
    if (c.count == 0) {
      EXPECT_EQ(envs_list(), "[]") << c.name;
    }
  }
  std::filesystem::remove(file());
  EXPECT_EQ(read_envs(file()), std::vector<Environment>{});
  EXPECT_EQ(envs_list(), "[]");
  EXPECT_EQ(envs_get("9b2f6c1e-4a7d-4e3b-8f21-0c5d6e7f8a90"), "null");
  // A folder in the file's place is there and can't be read: an error, never no environments.
  std::filesystem::create_directory(file());
  const auto folder = read_envs(file());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Couldn't read environments.json: Is a directory (os error 21)");
  EXPECT_EQ(envs_list().error(), folder.error());
}

// At the descriptor limit (which any local user can push the program to by holding its
// connections) the file can't be opened: every reader fails with the reason, and no writer puts a
// list built on nothing in its place.
TEST_F(EnvFileTest, AFileThatCantBeOpenedIsAnErrorAndStaysAsItWas) {
  const auto envs = fixture("plain-passwords.json");
  ASSERT_TRUE(write_envs_json(file(), envs));
  const std::string before = read_text(file());
  {
    const quarvo::testing::DescriptorsExhausted exhausted;
    const auto listed = envs_list();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), "Couldn't read environments.json: Too many open files (os error 24)");
    EXPECT_EQ(envs_get(envs[0].id).error(), listed.error());
    EXPECT_EQ(lookup_env(envs[0].id).error(), listed.error());
    EXPECT_EQ(require_env(envs[0].id, "not found").error(), listed.error());
    const auto for_change = load_envs_for_change(file());
    ASSERT_FALSE(for_change.has_value());
    EXPECT_EQ(for_change.error(),
              "Couldn't read environments.json (Too many open files (os error 24)); nothing was changed.");
  }
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(read_envs(file()).value(), envs);
}

TEST_F(EnvFileTest, LookupByExactId) {
  auto envs = fixture("plain-passwords.json");
  auto twin = envs[0];
  twin.name = "Second with the same id";
  envs.push_back(twin);
  ASSERT_TRUE(write_envs_json(file(), envs));

  const std::string id = envs[0].id;
  EXPECT_EQ(lookup_env(id).value()->name, "Shop & \"Blog\"");
  EXPECT_EQ(lookup_env("no such id").value(), std::nullopt);
  EXPECT_EQ(require_env("no such id", "Environment not found").error(), "Environment not found");
  EXPECT_EQ(envs_get(id), env_record_serialize(envs[0]));
  std::string upper = id;
  upper[0] = 'B';
  EXPECT_EQ(envs_get(upper), "null");
  EXPECT_EQ(envs_get(id + " "), "null");
  EXPECT_EQ(envs_get(""), "null");

  const auto list = json::parse(envs_list().value()).value();
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(envs_list(), "[" + env_record_serialize(envs[0]) + "," + env_record_serialize(envs[1]) +
                             "," + env_record_serialize(envs[2]) + "]");
}

TEST_F(EnvFileTest, CompactAnswerForm) {
  const auto envs = fixture("plain-passwords.json");
  EXPECT_EQ(env_record_serialize(envs[1]),
            R"({"id":"5d4c3b2a-1908-4f7e-a6d5-c4b3a2918070","name":"Empty","slug":"empty",)"
            R"("path":"C:\\Users\\user\\Sites\\empty","domain":"empty.localhost","proxyServiceId":null,)"
            R"("envVars":{},"services":[],"createdAt":"2026-12-16T08:00:00.000Z"})");
}

TEST_F(EnvFileTest, ChangesRefuseADamagedFile) {
  EXPECT_EQ(load_envs_for_change(file()).value().size(), 0u);  // missing: empty list
  write_text(file(), "[{\"id\":");
  auto r = load_envs_for_change(file());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't read environments.json (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("); nothing was changed.")) << r.error();
  write_text(file(), "[]");
  EXPECT_TRUE(load_envs_for_change(file()));
}

int saved_hook_calls = 0;

TEST_F(EnvFileTest, SaveEmitsAndRunsTheHookOnlyAfterASuccessfulWrite) {
  quarvo::testing::RecordingAppHandle handle;
  saved_hook_calls = 0;
  set_envs_saved_hook([](const std::vector<Environment>&) { ++saved_hook_calls; });

  // Before the application handle is set: written, hook run, nothing emitted.
  ASSERT_TRUE(save_envs({}));
  EXPECT_EQ(read_text(file()), "[]");
  EXPECT_EQ(saved_hook_calls, 1);

  ASSERT_TRUE(core::set_app_handle(&handle));
  ASSERT_TRUE(save_envs(fixture("plain-passwords.json")));
  EXPECT_EQ(handle.events(), (std::vector<std::pair<std::string, std::string>>{{"ev:envsChanged", "null"}}));
  EXPECT_EQ(saved_hook_calls, 2);

  // A failed rename: no event, no hook, the old file and no temporary file left.
  const std::string before = read_text(file());
  const auto blocked = root() / "blocked";
  write_text(blocked / "environments.json" / "x", "");
  core::testing::reset_data_root();
  core::set_data_root(blocked);
  auto r = save_envs({});
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(handle.events().size(), 1u);
  EXPECT_EQ(saved_hook_calls, 2);
  EXPECT_FALSE(platform::path_exists(platform::pid_temp_path(blocked / "environments.json")));
  EXPECT_EQ(read_text(file()), before);
  set_envs_saved_hook(nullptr);
}

// A save is durable: the data root is flushed once the rename has put the new list in place
// (before that, a power cut could bring the old list back after the save was answered).
TEST_F(EnvFileTest, ASaveFlushesTheDataRootAfterTheRename) {
  ASSERT_TRUE(save_envs({}));
  std::vector<std::pair<std::filesystem::path, std::string>> flushed;
  // (The protection key, when the save makes one, is flushed in its own folder.)
  platform::testing::set_folder_sync_observer([&](const std::filesystem::path& folder) {
    if (folder == root()) flushed.emplace_back(folder, read_text(file()));
  });
  const auto envs = fixture("plain-passwords.json");
  ASSERT_FALSE(envs.empty());
  const auto saved = save_envs(envs);
  platform::testing::set_folder_sync_observer(nullptr);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].first, root());
  EXPECT_NE(flushed[0].second, "[]");  // the new list was in place when the folder was flushed
  EXPECT_EQ(flushed[0].second, read_text(file()));
}

// The environments' variables hold keys and passwords: the file is the user's alone, and a file
// an older version wrote for everyone to read becomes so at its next save.
TEST_F(EnvFileTest, TheFileIsForTheUserAlone) {
  const auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(save_envs({}));
  EXPECT_EQ(mode(), 0600u);

  write_text(file(), "[]");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(save_envs(fixture("plain-passwords.json")));
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(EnvFileTest, WriteCreatesMissingFoldersAndReportsOsErrors) {
  const auto deep = root() / "a" / "b" / "environments.json";
  ASSERT_TRUE(write_envs_json(deep, {}));
  EXPECT_EQ(read_text(deep), "[]");
  write_text(root() / "file", "x");
  EXPECT_EQ(write_envs_json(root() / "file" / "environments.json", {}).error(),
            "Not a directory (os error 20)");
}

TEST(EnvFileWithoutDataRoot, UsesTheWorkingFolder) {
  quarvo::testing::TempDir dir;
  core::testing::reset_data_root();
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(envs_path(), "environments.json");
  write_text(dir / "environments.json", "[]");
  const auto envs = read_envs(envs_path());
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(envs.has_value());
  EXPECT_TRUE(envs->empty());
}

}  // namespace
}  // namespace quarvo::records
