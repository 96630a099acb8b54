// The shared tools' rules that need no server: phpMyAdmin's PHP range and its install hint, the
// package selection, the server list and config.inc.php with its secret, the stored SMTP port,
// the mail variables, and the Mailpit start's own failures (with the Mailpit stand-in and short
// time limits).
#include <sys/stat.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "core/data_root.hpp"
#include "package_folders.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"
#include "tools/mailpit.hpp"
#include "tools/phpmyadmin.hpp"
#include "tools/tool_process.hpp"

namespace quarvo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarvo::testing::read_text;
using quarvo::testing::write_text;

const fs::path kFixtures = QUARVO_FIXTURES;
const fs::path kMailpit = QUARVO_MAILPIT_STAND_IN;

class SharedToolsTest : public ::testing::Test {
 protected:
  SharedToolsTest() {
    core::testing::reset_data_root();
    core::set_data_root(root());
    fs::create_directories(root());
  }
  ~SharedToolsTest() override {
    set_tool_timings(ToolTimings{});
    core::testing::reset_data_root();
  }
  fs::path root() const { return dir_ / "quarvo"; }

  quarvo::testing::TempDir dir_;
  quarvo::testing::ScopedEnv windows_catalog_{"QUARVO_CATALOG_PLATFORM", "win32/x64"};
};

packages::CatalogEntry phpmyadmin_entry(std::string version, std::string description) {
  packages::CatalogEntry e;
  e.id = "phpmyadmin-x";
  e.kind = records::ServiceKind::Phpmyadmin;
  e.version = std::move(version);
  e.description = std::move(description);
  return e;
}

TEST(PhpMyAdminRange, ComesFromTheDescriptionElseTheVersionElseSevenTwoOn) {
  struct Case {
    std::string version, description;
    PhpRange range;
    std::string hint_version, hint_range;
  };
  const std::vector<Case> cases = {
      {"5.2.3", "phpMyAdmin 5.2.3, shared web UI for MariaDB/MySQL (needs PHP >=7.2,<8.4)", {{7, 2}, {{8, 4}}}, "8.3",
       "7.2\u20138.3"},
      {"9", "needs >= 8.1 , < 8.5 to run", {{8, 1}, {{8, 5}}}, "8.4", "8.1\u20138.4"},
      {"5.2.3", "only >=8.1 here", {{8, 1}, std::nullopt}, "8.1", "8.1 or newer"},
      {"4.9.11", "", {{5, 5}, {{8, 0}}}, "7", "5.5\u20137"},
      {"5.0.4", "no range", {{7, 1, 3}, {{8, 1}}}, "8.0", "7.1\u20138.0"},
      {"5.1.0", "", {{7, 1, 3}, {{8, 3}}}, "8.2", "7.1\u20138.2"},
      {"5.3.0", "", {{7, 2}, std::nullopt}, "7.2", "7.2 or newer"},
      {"6", "", {{7, 2}, std::nullopt}, "7.2", "7.2 or newer"},
      {"", "needs PHP >=8,<9", {{8}, {{9}}}, "8", "8\u20138"},
  };
  for (const auto& c : cases) {
    const auto entry = phpmyadmin_entry(c.version, c.description);
    EXPECT_EQ(parse_php_requirement(entry), c.range) << c.version << " " << c.description;
    EXPECT_EQ(php_requirement_text(entry), "Install PHP " + c.hint_version +
                                               " or another version phpMyAdmin supports (" + c.hint_range +
                                               ") from Packages.")
        << c.version << " " << c.description;
  }
}

TEST_F(SharedToolsTest, TheNewestPhpInsideTheRangeIsChosen) {
  EXPECT_FALSE(resolve_phpmyadmin());
  const auto link = [&](const std::string& name) {
    write_text(dir_ / name, "");
    return std::vector<quarvo::testing::PackageLink>{{name == "index.php" ? "index.php" : "php", dir_ / name}};
  };
  quarvo::testing::register_package(root(), "php-8.2", link("php"));
  quarvo::testing::register_package(root(), "php-8.3", link("php"));
  // Without phpMyAdmin there is nothing to choose, whatever PHP there is.
  EXPECT_FALSE(resolve_phpmyadmin());
  const fs::path folder = quarvo::testing::register_package(root(), "phpmyadmin-5.2", link("index.php"));
  const auto chosen = resolve_phpmyadmin();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->entry.id, "phpmyadmin-5.2");
  EXPECT_EQ(chosen->folder, folder);
  ASSERT_TRUE(chosen->php);
  EXPECT_EQ(chosen->php->entry.id, "php-8.3");
}

TEST(PhpMyAdminRouter, MatchesItsGoldenFile) {
  const std::string secret(64, 'c');
  std::string expected = read_text(kFixtures / "tools" / "phpmyadmin-router.php");
  expected.replace(expected.find("{secret}"), 8, secret);
  EXPECT_EQ(phpmyadmin_router_text(secret), expected);
}

TEST(PhpQuote, EscapesBackslashesAndQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", "'it\\'s'"}, {"a\\", "'a\\\\'"}, {"", "''"}, {"\\'", "'\\\\\\''"}, {"C:\\x", "'C:\\\\x'"}};
  for (const auto& [text, quoted] : cases) EXPECT_EQ(php_quote(text), quoted) << text;
}

records::Environment env(std::string id, std::string name, std::string created,
                         std::vector<records::ServiceConfig> services) {
  records::Environment e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.created_at = std::move(created);
  e.services = std::move(services);
  return e;
}

records::ServiceConfig service(std::string id, records::ServiceKind kind, std::string catalog,
                               std::optional<uint16_t> port) {
  records::ServiceConfig s;
  s.id = id;
  s.name = id;
  s.kind = kind;
  s.catalog_id = std::move(catalog);
  s.port = port;
  return s;
}

TEST(PhpMyAdminServers, OldestEnvironmentFirstOnlyDatabasesWithAPort) {
  using records::ServiceKind;
  const quarvo::testing::ScopedEnv windows_catalog("QUARVO_CATALOG_PLATFORM", "win32/x64");
  const std::vector<records::Environment> envs = {
      env("b", "Blog", "2026-02-01T00:00:00.000Z",
          {service("my", ServiceKind::Mysql, "mysql-gone", 3306), service("pg", ServiceKind::Postgres, "postgres-16", 5432)}),
      env("a", "Shop", "2026-01-01T00:00:00.000Z",
          {service("MariaDB", ServiceKind::Mysql, "mariadb-11", 3307), service("noport", ServiceKind::Mysql, "mariadb-11",
                                                                               std::nullopt)}),
  };
  const std::vector<PhpMyAdminServer> expected = {
      {"a", "MariaDB", "Shop \u00b7 MariaDB (MariaDB 11.4.3 :3307)", 3307},
      {"b", "my", "Blog \u00b7 my (mysql-gone :3306)", 3306},
  };
  EXPECT_EQ(list_phpmyadmin_servers(envs), expected);
  EXPECT_TRUE(list_phpmyadmin_servers({}).empty());
}

TEST_F(SharedToolsTest, TheConfigurationKeepsAValidSecretAndReplacesAnyOther) {
  const fs::path folder = dir_ / "pma";
  fs::create_directories(folder);
  const fs::path secret_file = root() / "tools" / "phpmyadmin" / "blowfish_secret";
  const std::string upper(64, 'A');
  struct Case {
    std::string stored;  // empty: no file
    bool kept;
  };
  const std::vector<Case> cases = {{upper + "\n", true},         {"", false},
                                   {std::string(63, 'a'), false}, {std::string(63, 'a') + "g", false},
                                   {"\xff" + std::string(63, 'a'), false}};
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(secret_file, ec);
    if (!c.stored.empty()) write_text(secret_file, c.stored);
    ASSERT_TRUE(write_phpmyadmin_config(folder)) << c.stored;
    const std::string now = read_text(secret_file);
    if (c.kept) {
      EXPECT_EQ(now, c.stored);
    } else {
      EXPECT_EQ(now.size(), 64u) << now;
      EXPECT_EQ(now.find_first_not_of("0123456789abcdef"), std::string::npos) << now;
    }
    const std::string used = c.kept ? upper : now;
    const std::string expected = [&] {
      std::string text = read_text(kFixtures / "tools" / "config-empty.inc.php");
      text.replace(text.find("{secret}"), 8, used);
      text.replace(text.find("{tmp}"), 5, (root() / "tools" / "phpmyadmin" / "tmp").string());
      return text;
    }();
    EXPECT_EQ(read_text(folder / "config.inc.php"), expected);
    EXPECT_FALSE(fs::exists(folder / "config.inc.php.quarvo.tmp"));
  }
  // Written again without a change: the same bytes.
  const std::string before = read_text(folder / "config.inc.php");
  ASSERT_TRUE(write_phpmyadmin_config(folder));
  EXPECT_EQ(read_text(folder / "config.inc.php"), before);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "config.inc.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder it can't write into: the message names the temporary file, the old file stays.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto refused = write_phpmyadmin_config(folder);
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot write " + (folder / "config.inc.php.quarvo.tmp").string() + ": "))
        << refused.error();
    EXPECT_EQ(read_text(folder / "config.inc.php"), before);
  }
}

TEST_F(SharedToolsTest, TheStoredSmtpPortIsDigitsAlone) {
  const fs::path file = root() / "tools" / "mailpit" / "smtp_port";
  EXPECT_EQ(read_smtp_port(), std::nullopt);
  EXPECT_EQ(current_smtp_port(), 1025);
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      {"1030", 1030}, {"  1030 \n", 1030}, {"+2025", 2025}, {"65535", 65535}, {"70000", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt}, {"1 2", std::nullopt},
      {"\xff", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& [text, port] : cases) {
    write_text(file, text);
    EXPECT_EQ(read_smtp_port(), port) << text;
    EXPECT_EQ(current_smtp_port(), port.value_or(1025)) << text;
  }
}

TEST_F(SharedToolsTest, MailVariablesOnlyWhileMailpitIsInstalled) {
  EXPECT_TRUE(mail_env_vars().empty());
  quarvo::testing::register_package(root(), "mailpit-1", {{"mailpit", kMailpit}});
  using Vars = std::vector<std::pair<std::string, std::string>>;
  const auto expected = [](const std::string& port) {
    return Vars{{"MAIL_MAILER", "smtp"},     {"MAIL_HOST", "127.0.0.1"}, {"MAIL_PORT", port},
                {"MAIL_ENCRYPTION", "null"}, {"MAIL_USERNAME", "null"},  {"MAIL_PASSWORD", "null"},
                {"SMTP_HOST", "127.0.0.1"},  {"SMTP_PORT", port}};
  };
  EXPECT_EQ(mail_env_vars(), expected("1025"));
  write_text(root() / "tools" / "mailpit" / "smtp_port", "1026");
  EXPECT_EQ(mail_env_vars(), expected("1026"));
}

// The stand-in reads its command line as Mailpit does, so that a flag Mailpit doesn't know, or a
// value left off, fails the start in the tests as it would fail the real one.
TEST_F(SharedToolsTest, TheMailpitStandInRefusesWhatMailpitWouldRefuse) {
  write_text(dir_ / "auth", "quarvo:x");
  const std::vector<std::string> good = {"--smtp", "127.0.0.1:1", "--listen", "127.0.0.1:1", "--database",
                                         (dir_ / "db").string(), "--smtp-auth-accept-any",
                                         "--smtp-auth-allow-insecure", "--disable-version-check",
                                         "--ui-auth-file=" + (dir_ / "auth").string()};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = good;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {with({"--ui-auth-fil", "x"}), "Error: unknown flag: --ui-auth-fil\n"},
      {with({"--smtp-auth-accept-anyone"}), "Error: unknown flag: --smtp-auth-accept-anyone\n"},
      {with({"--listen"}), "Error: flag needs an argument: --listen\n"},
  };
  for (const auto& [args, said] : cases) {
    const auto r = quarvo::testing::run_process(kMailpit, args, "", {{"QUARVO_MAILPIT_MODE", "exit:0"}});
    EXPECT_EQ(r.exit_code, 1) << said;
    EXPECT_EQ(r.err, said);
  }
  // What Quarvo gives passes, "--name=value" as well as "--name value".
  const auto r = quarvo::testing::run_process(kMailpit, good, "", {{"QUARVO_MAILPIT_MODE", "exit:0"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(SharedToolsTest, AMailpitThatNeverListensIsEndedAtTheDeadline) {
  quarvo::testing::register_package(root(), "mailpit-1", {{"mailpit", kMailpit}});
  quarvo::testing::ScopedEnv mode("QUARVO_MAILPIT_MODE", "no-listen");
  quarvo::testing::ScopedEnv record("QUARVO_MAILPIT_RECORD", (dir_ / "starts").string());
  // The web port is searched from test ports of this test's own.
  const uint16_t first = quarvo::testing::free_ports(2);
  quarvo::testing::ScopedEnv ports("QUARVO_FIRST_PORT", std::to_string(first));
  ToolTimings t;
  t.ready_deadline = 1000ms;
  set_tool_timings(t);
  const auto started = runtime::spawn_future(start_mailpit()).get();
  ASSERT_FALSE(started);
  // "--smtp 127.0.0.1:<smtp> --listen 127.0.0.1:<web> ..."
  const std::string args = read_text(dir_ / "starts");
  const auto port_after = [&](const std::string& option) {
    const size_t at = args.find(option + " 127.0.0.1:") + option.size() + 11;
    return args.substr(at, args.find(' ', at) - at);
  };
  // The web port is the first of them that the SMTP port didn't take (1025 busy here moves the
  // SMTP port to the same search).
  const uint16_t web = port_after("--smtp") == std::to_string(first) ? first + 1 : first;
  EXPECT_EQ(port_after("--listen"), std::to_string(web));
  EXPECT_EQ(started.error(), "Mailpit didn't start listening on ports " + port_after("--smtp") + "/" +
                                 port_after("--listen") + " within 1s.");
  EXPECT_EQ(mailpit_last_error(), started.error());
  EXPECT_FALSE(mailpit_ports());
  // The file keeps what it held: a failed start writes no port.
  EXPECT_FALSE(fs::exists(root() / "tools" / "mailpit" / "smtp_port"));
}

// Mailpit keeps its SMTP port from one start to the next; the web port's search may begin at that
// very port (QUARVO_FIRST_PORT here, a kept port above 8025 for a user), and never hands it out
// again, so that every start runs. The stop waits until the process has ended and left the crash
// record: a stop right before the program ends (the quit's) leaves no row of it.
TEST_F(SharedToolsTest, TheKeptSmtpPortIsNeverTheWebPortAndAStopLeavesNoRow) {
  quarvo::testing::register_package(root(), "mailpit-1", {{"mailpit", kMailpit}});
  const uint16_t first = quarvo::testing::free_ports(2);
  quarvo::testing::ScopedEnv ports("QUARVO_FIRST_PORT", std::to_string(first));
  write_text(root() / "tools" / "mailpit" / "smtp_port", std::to_string(first));
  const fs::path record = root() / "processes.json";
  for (int round = 1; round <= 3; ++round) {
    const auto started = runtime::spawn_future(start_mailpit()).get();
    ASSERT_TRUE(started) << round << ": " << started.error();
    const auto live = mailpit_ports();
    ASSERT_TRUE(live) << round;
    EXPECT_EQ(live->first, first) << round;
    EXPECT_EQ(live->second, first + 1) << round;
    EXPECT_EQ(read_smtp_port(), first) << round;
    ASSERT_TRUE(fs::exists(record)) << round;
    EXPECT_NE(read_text(record).find("\"serviceId\": \"mailpit\""), std::string::npos) << read_text(record);
    stop_mailpit();
    EXPECT_FALSE(fs::exists(record)) << round << ": " << read_text(record);
    EXPECT_FALSE(mailpit_ports()) << round;
  }
}

// A stop that lands while the restart after an unexpected exit is on its way (here once its
// pause is over, just before its start; a quit's stop can land there) calls it off: no Mailpit
// is started after the stop, and the exit's message stays the last error.
TEST_F(SharedToolsTest, AStopWhileARestartIsOnItsWayCallsItOff) {
  quarvo::testing::register_package(root(), "mailpit-1", {{"mailpit", kMailpit}});
  const fs::path mode_file = dir_ / "mode";
  write_text(mode_file, "exit-after:200");
  quarvo::testing::ScopedEnv mode("QUARVO_MAILPIT_MODE_FILE", mode_file.string());
  quarvo::testing::ScopedEnv record("QUARVO_MAILPIT_RECORD", (dir_ / "starts").string());
  const uint16_t first = quarvo::testing::free_ports(2);
  quarvo::testing::ScopedEnv ports("QUARVO_FIRST_PORT", std::to_string(first));
  write_text(root() / "tools" / "mailpit" / "smtp_port", std::to_string(quarvo::testing::free_port()));
  ToolTimings t;
  t.restart_pause = 10ms;
  set_tool_timings(t);
  std::promise<void> restart_over;
  std::atomic<int> restarts{0};
  testing::set_restart_observer([&](std::string_view step) {
    if (step == "starting") {
      ++restarts;
      write_text(mode_file, "");  // a Mailpit started now would keep running
      stop_mailpit();
    } else if (restarts.load() == 1) {
      restart_over.set_value();
    }
  });
  const auto started = runtime::spawn_future(start_mailpit()).get();
  ASSERT_TRUE(started) << started.error();
  const bool over = restart_over.get_future().wait_for(20s) == std::future_status::ready;
  testing::set_restart_observer(nullptr);
  stop_mailpit();
  ASSERT_TRUE(over);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(quarvo::testing::lines(read_text(dir_ / "starts")).size(), 1u) << read_text(dir_ / "starts");
  EXPECT_FALSE(mailpit_ports());
  const std::string last_error = mailpit_last_error().value_or("<none>");
  EXPECT_TRUE(last_error.starts_with("Mailpit stopped (exit 1).")) << last_error;
}

}  // namespace
}  // namespace quarvo::tools
