// The commands blueprint steps run (real child processes: the stand-in program, cat, env) and the
// packages step's tool download from a local HTTPS fixture server whose certificate the client
// is told to trust (verification stays on): progress lines, published checksums, a tampered phar
// refused, a kept phar checked again, two runs sharing one download.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "blueprints/download.hpp"
#include "blueprints/driver.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/step_command.hpp"
#include "blueprints/versions.hpp"
#include "core/data_root.hpp"
#include "package_folders.hpp"
#include "http_fixture.hpp"
#include "packages/endpoints.hpp"
#include "packages/installer.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace {

using quarvo::testing::digest_hex;

namespace fs = std::filesystem;
using quarvo::testing::FixtureServer;
using quarvo::testing::Reply;

template <class T>
T run(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

class ToolsTest : public quarvo::testing::DataRootTest {
 protected:
  ToolsTest() {
    testing::reset_runs();
    reset_step_handlers();
    core::testing::reset_app_handle();
    core::set_app_handle(&events_);
    BlueprintRun r;
    r.id = "r";
    r.status = "running";
    append_blueprint_run(r, {});
  }
  ~ToolsTest() override {
    testing::reset_runs();
    testing::set_install_package(nullptr);
    core::testing::reset_app_handle();
  }
  std::vector<std::pair<std::string, std::string>> log(std::string_view run_id = "r") const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : testing::whole_log(run_id)) out.emplace_back(l.stream, l.text);
    return out;
  }
  StepCommand stand_in(std::vector<std::string> args) const {
    StepCommand c;
    c.run = *find_run_context("r");
    c.program = QUARVO_STAND_IN;
    c.args = std::move(args);
    c.cwd = root();
    c.label = "tool";
    c.time_limit = std::chrono::seconds(20);
    return c;
  }

  quarvo::testing::RecordingAppHandle events_;
};

// ---- run_step_command --------------------------------------------------------------------------

TEST(StepCommandText, OutputLinesAreCleanedAsTheyAreLogged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[32mword\x1b[0m\r\n", "word"},
      {"10%\r50%\r100%\n", "100%"},
      {"\x1b]0;title\x07text\n", "text"},
      {"\x1b[?25lhidden\x1b[2K", "hidden"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      {"plain", "plain"},
      {"ends with cr\r", "ends with cr"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_output_line(raw), clean) << raw;
}

TEST(StepCommandText, SecretsOfFourBytesOrMoreAreMasked) {
  EXPECT_EQ(mask_secrets("pw abcd and abc", {"abcd", "abc"}), "pw ******** and abc");
  EXPECT_EQ(mask_secrets("abcabc", {"abc"}), "abcabc");
  EXPECT_EQ(mask_secrets("x secret1 secret1", {"secret1"}), "x ******** ********");
  EXPECT_EQ(echo_line("/usr/bin/php", {"-r", "two words", "x"}), "$ php -r \"two words\" x");
}

TEST_F(ToolsTest, TheEchoAndTheOutputAreLoggedMaskedAndSplitByStream) {
  StepCommand c = stand_in({"--out", "pw=secretpw abc\\n   \\n10%\\r100%\\n", "--err", "\\x1b[31mred\\x1b[0m\\r\\n"});
  c.secrets = {"secretpw", "abc"};
  auto out = run(run_step_command(c));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "pw=secretpw abc\n   \n100%\n");  // the capture is not masked
  const auto lines = log();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].first, "system");
  EXPECT_EQ(lines[0].second,
            "$ quarvo_stand_in --out \"pw=******** abc\\n   \\n10%\\r100%\\n\" --err \\x1b[31mred\\x1b[0m\\r\\n");
  std::vector<std::pair<std::string, std::string>> rest(lines.begin() + 1, lines.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, std::string>>{
                      {"stderr", "red"}, {"stdout", "100%"}, {"stdout", "pw=******** abc"}}));
}

TEST_F(ToolsTest, AFailureQuotesTheLastFourNonBlankLines) {
  auto failed = run(run_step_command(stand_in({"--lines", "20", "--exit", "3"})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "tool failed (exit 3):\nline 17\nline 18\nline 19\nline 20");
  auto silent = run(run_step_command(stand_in({"--exit", "1"})));
  EXPECT_EQ(silent.error(), "tool failed (exit 1):\n");
  StepCommand masked = stand_in({"--err", "denied for pass1234\\n", "--exit", "2"});
  masked.secrets = {"pass1234"};
  EXPECT_EQ(run(run_step_command(masked)).error(), "tool failed (exit 2):\ndenied for ********");
  auto ok = run(run_step_command(stand_in({"--err", "warning only\\n"})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(log().back(), (std::pair<std::string, std::string>{"stderr", "warning only"}));
}

TEST_F(ToolsTest, AStartFailureNamesTheProgram) {
  StepCommand c = stand_in({});
  c.program = root() / "missing-tool";
  auto r = run(run_step_command(c));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot run " + (root() / "missing-tool").string() + ": ")) << r.error();
  EXPECT_EQ(log().size(), 1u);  // the echo only
}

TEST_F(ToolsTest, AHungToolIsKilledWithItsTreeAtTheLimit) {
  const fs::path pids = root() / "pids";
  StepCommand c = stand_in({"--pids", pids.string(), "--tree", "3"});
  c.time_limit = std::chrono::seconds(1);
  c.label = "composer install";
  auto r = run(run_step_command(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "composer install didn't finish within 0 minutes and was stopped.");
  const auto all = quarvo::testing::read_pids(pids);
  EXPECT_EQ(all.size(), 3u);
  for (int pid : all) EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(pid); })) << pid;
}

TEST_F(ToolsTest, AStoppedToolIsKilledWithItsTreeAtOnce) {
  const fs::path pids = root() / "pids";
  StepCommand c = stand_in({"--pids", pids.string(), "--tree", "3"});
  c.time_limit = std::chrono::seconds(600);
  auto command = [](StepCommand c) -> runtime::Task<void> { (void)co_await run_step_command(std::move(c)); };
  auto task = runtime::StoppableTask::start(command(std::move(c)));
  ASSERT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::read_pids(pids).size() == 3; }));
  const bool stopped = runtime::spawn_future(runtime::with_time_limit(task->stop_and_wait(), std::chrono::seconds(5))).get();
  ASSERT_TRUE(stopped);
  for (int pid : quarvo::testing::read_pids(pids)) {
    EXPECT_TRUE(quarvo::testing::eventually([&] { return quarvo::testing::process_gone(pid); })) << pid;
  }
}

TEST_F(ToolsTest, TheStdoutCaptureIsBoundedButEveryLineIsStillLogged) {
  auto r = run(run_step_command(stand_in({"--lines", "120000"})));
  ASSERT_TRUE(r);
  EXPECT_GE(r->size(), kStdoutCaptureBound);
  EXPECT_LT(r->size(), kStdoutCaptureBound + 20);
  EXPECT_EQ(log().back().second, "line 120000");
}

TEST_F(ToolsTest, TheEnvironmentIsReplacedWholeAndSecretsCanGoOnStandardInput) {
  StepCommand env;
  env.run = *find_run_context("r");
  env.program = "/usr/bin/env";
  env.cwd = root();
  env.env = {{"ONLY", "this"}};
  env.label = "env";
  auto vars = run(run_step_command(env));
  ASSERT_TRUE(vars) << vars.error();
  // The map whole, and the mark of the command's process tree.
  EXPECT_TRUE(vars->starts_with("ONLY=this\nQUARVO_PROCESS_TREE=")) << *vars;
  EXPECT_EQ(std::count(vars->begin(), vars->end(), '\n'), 2) << *vars;

  StepCommand cat = env;
  cat.program = "/bin/cat";
  cat.stdin_text = "SET PASSWORD 'hunter22';\n";
  cat.secrets = {"hunter22"};
  auto echoed = run(run_step_command(cat));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "SET PASSWORD 'hunter22';\n");
  EXPECT_EQ(log().back().second, "SET PASSWORD '********';");
  // Without a text, standard input is the null device: cat ends at once.
  cat.stdin_text.reset();
  auto empty = run(run_step_command(cat));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(ToolsTest, ToolEnvGivesPhpItsIniTheProjectVariablesAndThePath) {
  const fs::path pkg = quarvo::testing::register_package(root(), "php-8.3", {{"php", "/usr/bin/php8.2"}});
  records::Environment env;
  env.id = "e1";
  env.name = "Shop";
  env.slug = "shop";
  env.path = (root() / "projects" / "shop").string();
  env.domain = "shop.localhost";
  env.env_vars = {{"MAIL_HOST", "mine"}, {"PHPRC", "ignored"}, {"APP_KEY", "k"}};
  records::ServiceConfig php;
  php.id = "s1";
  php.env_id = "e1";
  php.catalog_id = "php-8.3";
  php.kind = records::ServiceKind::Php;
  php.name = "php";
  env.services = {php};
  fs::create_directories(env.path);
  testing::set_inherited_variables(VariableMap{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/x"}});
  auto tools = tool_env(env);
  testing::set_inherited_variables(std::nullopt);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->php, pkg / "php");
  EXPECT_TRUE(fs::exists(tools->php_ini));
  const VariableMap& m = tools->env;
  EXPECT_EQ(m.at("PATH"), pkg.string() + ":" + (root() / "tools" / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(m.at("PHPRC"), tools->php_ini.string());
  EXPECT_EQ(m.at("MAIL_HOST"), "mine");
  EXPECT_EQ(m.at("APP_KEY"), "k");
  EXPECT_EQ(m.at("HOME"), "/home/x");
  EXPECT_EQ(m.at("QUARVO_ENV"), "shop");
  EXPECT_EQ(m.at("QUARVO_DOMAIN"), "shop.localhost");
  EXPECT_EQ(m.at("COMPOSER_NO_INTERACTION"), "1");
  EXPECT_EQ(m.at("PHP_INI_SCAN_DIR"), env.path + "/.quarvo/php");
  EXPECT_TRUE(fs::is_directory(m.at("COMPOSER_HOME")));

  // The real PHP runs with it.
  StepCommand c;
  c.run = *find_run_context("r");
  c.program = tools->php;
  c.args = php_command(tools->php_ini, {"-r", "echo getenv('QUARVO_ENV'), ' ', php_ini_loaded_file();"});
  c.cwd = env.path;
  c.env = m;
  c.label = "php";
  auto out = run(run_step_command(c));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "shop " + tools->php_ini.string() + "\n");

  env.services.clear();
  EXPECT_EQ(tool_env(env).error(), "the environment has no php service.");
}

// ---- tool downloads ----------------------------------------------------------------------------

class DownloadTest : public ToolsTest {
 protected:
  DownloadTest()
      : certificate_(quarvo::testing::write_test_certificate(dir_.path())), server_(certificate_),
        extra_ca_(std::string(packages::kExtraCaVariable), certificate_.cert.string()),
        composer_(std::string(packages::endpoint_variable(packages::Endpoint::ComposerSite)), server_.base()) {
    phar_.reserve(400'000);
    for (int i = 0; phar_.size() < 400'000; ++i) phar_ += "<?php // composer line " + std::to_string(i) + "\n";
    serve_phar(phar_, digest_hex(phar_, EVP_sha256()));
    testing::set_install_package([](std::string) -> runtime::Task<Status> { co_return Status{}; });
  }
  void serve_phar(const std::string& body, const std::string& digest, std::chrono::milliseconds stall = {}) {
    server_.serve(std::string(kPhar), Reply().with_body(body).with_stall(stall));
    server_.serve(std::string(kPhar) + ".sha256", Reply().with_body(digest + "  composer.phar\n"));
  }
  void add_laravel_run(const std::string& id) { add_run(id, BlueprintKind::Laravel); }
  void add_run(const std::string& id, BlueprintKind kind) {
    BlueprintRun r;
    r.id = id;
    r.status = "running";
    BlueprintPlan plan;
    plan.blueprint = kind;
    plan.input.php_catalog_id = "php-8.3";
    plan.input.web_catalog_id = "nginx-1.30";
    plan.input.db_catalog_id = "mariadb-11";
    append_blueprint_run(r, plan);
  }
  fs::path bin() const { return root() / "tools" / "bin"; }
  // The temporary download files in a folder.
  static std::vector<fs::path> parts_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() == ".part") out.push_back(e.path());
    }
    return out;
  }

  static constexpr std::string_view kPhar = "/download/latest-stable/composer.phar";
  quarvo::testing::TempDir dir_;
  quarvo::testing::TestCertificate certificate_;
  FixtureServer server_;
  quarvo::testing::ScopedEnv extra_ca_;
  quarvo::testing::ScopedEnv composer_;
  std::string phar_;
};

TEST_F(DownloadTest, ThePackagesStepFetchesTheCheckedPharWithProgressAndShims) {
  add_laravel_run("l");
  const StepOutcome out = run(run_packages_step(*find_run_context("l")));
  ASSERT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
  EXPECT_TRUE(out.detail->ends_with(" ready")) << *out.detail;
  EXPECT_EQ(std::count(out.detail->begin(), out.detail->end(), ','), 2);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar"), phar_);
  EXPECT_TRUE(parts_in(bin()).empty());
  // The digest it was checked against stands beside it, as sha256sum writes it.
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar.sha256"),
            digest_hex(phar_, EVP_sha256()) + "  composer.phar\n");
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer"),
            "#!/bin/sh\nexec php \"$(dirname \"$0\")/composer.phar\" \"$@\"\n");
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.bat"), "@php \"%~dp0composer.phar\" %*\r\n");
  std::vector<std::string> texts;
  for (const auto& [stream, text] : log("l")) texts.push_back(text);
  const std::vector<std::string> tail(texts.end() - 5, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Downloading " + server_.url(kPhar), "  25% of 400.0 kB",
                                            "  50% of 400.0 kB", "  75% of 400.0 kB", "  400.0 kB downloaded"}));

  // Run again: the kept phar is checked against the recorded digest, neither downloaded nor
  // its published digest asked for.
  add_laravel_run("again");
  const StepOutcome again = run(run_packages_step(*find_run_context("again")));
  ASSERT_EQ(again.kind, StepOutcome::Kind::Done) << again.error;
  EXPECT_EQ(server_.count(kPhar), 1u);
  EXPECT_EQ(server_.count(std::string(kPhar) + ".sha256"), 1u);
}

// A port that refuses connections while the object lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// WP-CLI verified at its download is kept by a later run that can't reach the host of its
// checksum (nor of the phar): the digest recorded at the download is enough. A kept phar whose
// bytes no longer match that record is fetched again, and without a host the step fails.
TEST_F(DownloadTest, AVerifiedWpCliIsKeptByARunThatCantReachItsChecksum) {
  constexpr std::string_view kWpCli = "/wp-cli/builds/gh-pages/phar/wp-cli.phar";
  std::string wp;
  for (int i = 0; wp.size() < 300'000; ++i) wp += "<?php // wp-cli line " + std::to_string(i) + "\n";
  server_.serve(std::string(kWpCli), Reply().with_body(wp));
  server_.serve(std::string(kWpCli) + ".sha512", Reply().with_body(digest_hex(wp, EVP_sha512()) + "\n"));
  const std::string raw_variable(packages::endpoint_variable(packages::Endpoint::GithubRaw));
  {
    quarvo::testing::ScopedEnv raw(raw_variable, server_.base());
    add_run("first", BlueprintKind::Wordpress);
    const StepOutcome first = run(run_packages_step(*find_run_context("first")));
    ASSERT_EQ(first.kind, StepOutcome::Kind::Done) << first.error;
  }
  EXPECT_EQ(quarvo::testing::read_text(bin() / "wp-cli.phar"), wp);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "wp-cli.phar.sha512"), digest_hex(wp, EVP_sha512()) + "  wp-cli.phar\n");

  const RefusingPort offline;
  quarvo::testing::ScopedEnv raw(raw_variable, "https://127.0.0.1:" + std::to_string(offline.port()));
  add_run("offline", BlueprintKind::Wordpress);
  const StepOutcome kept = run(run_packages_step(*find_run_context("offline")));
  ASSERT_EQ(kept.kind, StepOutcome::Kind::Done) << kept.error;
  EXPECT_EQ(quarvo::testing::read_text(bin() / "wp-cli.phar"), wp);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "wp"), "#!/bin/sh\nexec php \"$(dirname \"$0\")/wp-cli.phar\" \"$@\"\n");
  EXPECT_EQ(server_.count(kWpCli), 1u);
  EXPECT_EQ(server_.count(std::string(kWpCli) + ".sha512"), 1u);

  // Changed since its download: not kept, and with no host to fetch it from, the step fails
  // and leaves no temporary file.
  quarvo::testing::write_text(bin() / "wp-cli.phar", wp + "evil();");
  add_run("changed", BlueprintKind::Wordpress);
  const StepOutcome changed = run(run_packages_step(*find_run_context("changed")));
  ASSERT_EQ(changed.kind, StepOutcome::Kind::Failed);
  EXPECT_TRUE(changed.error.starts_with("Download failed: ")) << changed.error;
  EXPECT_TRUE(parts_in(bin()).empty());
}

// A phar kept from before digests were recorded is checked against its published digest once,
// and that digest is recorded for the runs after.
TEST_F(DownloadTest, AKeptPharWithoutARecordIsCheckedOnlineOnceAndThenRecorded) {
  fs::create_directories(bin());
  quarvo::testing::write_text(bin() / "composer.phar", phar_);
  add_laravel_run("l");
  const StepOutcome out = run(run_packages_step(*find_run_context("l")));
  ASSERT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
  EXPECT_EQ(server_.count(kPhar), 0u);
  EXPECT_EQ(server_.count(std::string(kPhar) + ".sha256"), 1u);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar.sha256"),
            digest_hex(phar_, EVP_sha256()) + "  composer.phar\n");
  add_laravel_run("again");
  ASSERT_EQ(run(run_packages_step(*find_run_context("again"))).kind, StepOutcome::Kind::Done);
  EXPECT_EQ(server_.count(std::string(kPhar) + ".sha256"), 1u);
}

TEST_F(DownloadTest, ATamperedPharIsRefusedAndLeavesNoFile) {
  serve_phar(phar_ + "evil();", digest_hex(phar_, EVP_sha256()));
  add_laravel_run("l");
  const StepOutcome out = run(run_packages_step(*find_run_context("l")));
  ASSERT_EQ(out.kind, StepOutcome::Kind::Failed);
  EXPECT_EQ(out.error, "The downloaded composer.phar doesn't match its published checksum. Try again.");
  EXPECT_FALSE(fs::exists(bin() / "composer.phar"));
  EXPECT_FALSE(fs::exists(bin() / "composer.phar.sha256"));
  EXPECT_TRUE(parts_in(bin()).empty());
}

TEST_F(DownloadTest, AKeptPharThatNoLongerMatchesIsDownloadedAgain) {
  fs::create_directories(bin());
  // Without a record, against the published digest; with one, against the record.
  quarvo::testing::write_text(bin() / "composer.phar", std::string(150'000, 'x'));
  add_laravel_run("l");
  const StepOutcome out = run(run_packages_step(*find_run_context("l")));
  ASSERT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
  EXPECT_EQ(server_.count(kPhar), 1u);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar"), phar_);

  quarvo::testing::write_text(bin() / "composer.phar", phar_ + "evil();");
  add_laravel_run("again");
  const StepOutcome again = run(run_packages_step(*find_run_context("again")));
  ASSERT_EQ(again.kind, StepOutcome::Kind::Done) << again.error;
  EXPECT_EQ(server_.count(kPhar), 2u);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar"), phar_);
}

TEST_F(DownloadTest, TwoRunsAtOnceDownloadThePharOnce) {
  serve_phar(phar_, digest_hex(phar_, EVP_sha256()), std::chrono::milliseconds(300));
  add_laravel_run("a");
  add_laravel_run("b");
  auto first = runtime::spawn_future(run_packages_step(*find_run_context("a")));
  auto second = runtime::spawn_future(run_packages_step(*find_run_context("b")));
  const StepOutcome a = first.get();
  const StepOutcome b = second.get();
  EXPECT_EQ(a.kind, StepOutcome::Kind::Done) << a.error;
  EXPECT_EQ(b.kind, StepOutcome::Kind::Done) << b.error;
  EXPECT_EQ(server_.count(kPhar), 1u);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar"), phar_);
}

TEST_F(DownloadTest, FailedRequestsAnswerTheirSentencesAndLeaveNoTemporaryFile) {
  const fs::path dest = root() / "downloads" / "wordpress-6.8.1.zip";
  auto missing = run(download_tool_file(*find_run_context("r"), server_.url("/nope.zip"), dest, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download failed: HTTP 404 for " + server_.url("/nope.zip"));
  EXPECT_TRUE(parts_in(root() / "downloads").empty());

  server_.serve("/cut.zip", Reply().with_body(std::string(200'000, 'z')).with_cut_after(50'000));
  auto cut = run(download_tool_file(*find_run_context("r"), server_.url("/cut.zip"), dest, std::nullopt));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Download failed: ")) << cut.error();
  EXPECT_TRUE(parts_in(root() / "downloads").empty());
  EXPECT_FALSE(fs::exists(dest));

  // Something thrown in the middle of the body, other than a stop, goes on up and leaves no
  // temporary file either.
  server_.serve("/whole.zip", Reply().with_body(std::string(200'000, 'w')));
  testing::set_download_piece_hook([](std::string_view) { throw std::runtime_error("thrown by the test"); });
  try {
    (void)run(download_tool_file(*find_run_context("r"), server_.url("/whole.zip"), dest, std::nullopt));
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thrown by the test");
  }
  testing::set_download_piece_hook(nullptr);
  EXPECT_TRUE(parts_in(root() / "downloads").empty());
  EXPECT_FALSE(fs::exists(dest));
}

// composer.phar and composer.zip downloading at once into one folder: each has a temporary file
// of its own, and each ends with its own bytes.
TEST_F(DownloadTest, DownloadsOfNamesThatDifferOnlyInTheirExtensionDontShareATemporaryFile) {
  const std::string phar(300'000, 'p');
  const std::string zip(300'000, 'z');
  server_.serve("/x.phar", Reply().with_body(phar).with_stall(std::chrono::milliseconds(200)));
  server_.serve("/x.zip", Reply().with_body(zip).with_stall(std::chrono::milliseconds(200)));
  auto first = runtime::spawn_future(
      download_tool_file(*find_run_context("r"), server_.url("/x.phar"), bin() / "composer.phar", std::nullopt));
  auto second = runtime::spawn_future(
      download_tool_file(*find_run_context("r"), server_.url("/x.zip"), bin() / "composer.zip", std::nullopt));
  const Status a = first.get();
  const Status b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.phar"), phar);
  EXPECT_EQ(quarvo::testing::read_text(bin() / "composer.zip"), zip);
  EXPECT_TRUE(parts_in(bin()).empty());
}

// The progress lines of files of every size, announced or not: a size reads right in its unit
// ("6.9 kB", not "0.0 MB"), and a percentage is only given of a size that is known.
TEST_F(DownloadTest, ProgressLinesGiveSizesInTheirUnitAndPercentagesOnlyOfAKnownSize) {
  const std::pair<uint64_t, std::string> sizes[] = {
      {0, "0 B"},           {512, "512 B"},         {999, "999 B"},          {1'000, "1.0 kB"},
      {6'900, "6.9 kB"},    {6'949, "6.9 kB"},      {6'950, "7.0 kB"},       {400'023, "400.0 kB"},
      {999'949, "999.9 kB"}, {999'950, "1.0 MB"},   {25'300'000, "25.3 MB"}, {1'234'567'890, "1234.6 MB"},
  };
  for (const auto& [bytes, want] : sizes) EXPECT_EQ(download_size_text(bytes), want) << bytes;

  const std::string small(6'900, 's');
  server_.serve("/small.zip", Reply().with_body(small));
  // No length announced: the body comes in chunks of the server's choosing.
  server_.handle("/unsized.zip", [&small](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [&small](size_t offset, httplib::DataSink& sink) {
      if (offset < small.size()) {
        sink.write(small.data() + offset, std::min<size_t>(1'000, small.size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  struct Case {
    std::string target;
    // The fewest percentage lines: one a piece of the client's at most, so 1 to 3 of a file this
    // small whatever pieces it comes in, and none of a size that isn't announced.
    size_t min_marks;
  };
  for (const Case& c : {Case{"/small.zip", 1}, Case{"/unsized.zip", 0}}) {
    SCOPED_TRACE(c.target);
    const size_t before = log().size();
    const auto got = run(download_tool_file(*find_run_context("r"), server_.url(c.target),
                                            root() / "downloads" / "tool.zip", std::nullopt));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(quarvo::testing::read_text(root() / "downloads" / "tool.zip"), small);
    const auto lines = log();
    std::vector<std::string> texts;
    for (size_t i = before; i < lines.size(); ++i) texts.push_back(lines[i].second);
    ASSERT_GE(texts.size(), 2u + c.min_marks);
    EXPECT_EQ(texts.front(), "Downloading " + server_.url(c.target));
    EXPECT_EQ(texts.back(), "  6.9 kB downloaded");
    const std::vector<std::string> marks(texts.begin() + 1, texts.end() - 1);
    if (c.min_marks == 0) {
      EXPECT_TRUE(marks.empty()) << marks.front();
      continue;
    }
    ASSERT_LE(marks.size(), 3u);
    const std::string all[] = {"  25% of 6.9 kB", "  50% of 6.9 kB", "  75% of 6.9 kB"};
    EXPECT_EQ(marks, std::vector<std::string>(all, all + marks.size()));
  }
}

// A download that never ends, stopped in the middle: by the run's own stop signal (its environment
// removed) or by the cancellation of its driver's task (a quit), for the packages step's phar and
// for an archive fetched by a later step.
TEST_F(DownloadTest, AStoppedRunEndsItsDownloadAtOnceAndLeavesNoPartialFile) {
  server_.serve_endless(std::string(kPhar), std::string(32 * 1024, 'p'), std::chrono::milliseconds(20));
  server_.serve_endless("/latest.zip", std::string(32 * 1024, 'w'), std::chrono::milliseconds(20));
  server_.serve("/latest.zip.sha1", Reply().with_body(std::string(40, 'a') + "\n"));
  const fs::path archive = root() / "downloads" / "wordpress-latest.zip";
  struct Case {
    std::string name;
    bool phar;        // else the archive
    bool by_signal;   // else the driver's task is stopped
  };
  const std::vector<Case> cases = {
      {"phar-signal", true, true}, {"phar-quit", true, false}, {"archive-signal", false, true}, {"archive-quit", false, false}};
  set_step_handler("download", [this, archive](RunContext run) -> runtime::Task<StepOutcome> {
    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    PublishedChecksum sha1{DigestKind::Sha1, server_.url("/latest.zip.sha1")};
    std::string url = server_.url("/latest.zip");
    Status got = co_await download_tool_file(std::move(run), std::move(url), archive, std::move(sha1));
    co_return got ? StepOutcome::done() : StepOutcome::failed(got.error());
  });
  size_t gone = 0;
  for (const auto& c : cases) {
    add_laravel_run(c.name);
    const RunContext run = *find_run_context(c.name);
    if (!c.phar) {
      // The run is at its download step.
      run.change_run([](BlueprintRun& r) {
        for (std::string_view id : {"packages", "environment", "services", "database"}) r.steps.push_back({std::string(id), "", "done", {}});
        return true;
      });
    }
    const fs::path folder = c.phar ? bin() : root() / "downloads";
    const auto stop = run.begin_driver();
    auto task = runtime::StoppableTask::start(run_blueprint(run, stop));
    fs::path part;
    ASSERT_TRUE(quarvo::testing::eventually([&] {
      const auto parts = parts_in(folder);
      if (parts.size() != 1) return false;
      part = parts.front();
      std::error_code ec;
      return fs::file_size(part, ec) > 0 && !ec;
    })) << c.name;
    // The download never ends and has no limit of its own: whatever the bound, only the stop can
    // end it (the bound only catches a stop that doesn't).
    bool ended = false;
    if (c.by_signal) {
      stop->request("Stopped by the test.");
      ended = runtime::spawn_future(runtime::with_time_limit(stop->ended(), std::chrono::seconds(60))).get();
    } else {
      ended = runtime::spawn_future(runtime::with_time_limit(task->stop_and_wait(), std::chrono::seconds(60))).get();
    }
    ASSERT_TRUE(ended) << c.name;
    EXPECT_FALSE(fs::exists(part)) << c.name;
    EXPECT_TRUE(parts_in(folder).empty()) << c.name;
    EXPECT_FALSE(fs::exists(c.phar ? bin() / "composer.phar" : archive)) << c.name;
    EXPECT_TRUE(server_.clients_gone(++gone, std::chrono::seconds(60))) << c.name;
    const auto after = find_blueprint_run(c.name);
    EXPECT_EQ(after->status, "failed") << c.name;
    EXPECT_TRUE(after->error->ends_with(c.by_signal ? "Stopped by the test." : "The setup was cancelled.")) << *after->error;
  }
}

TEST(DownloadNames, TemporaryNamesAndPublishedDigests) {
  // Each download a name of its own, beside its destination, named after it and its writer.
  const std::string pid = std::to_string(platform::current_pid());
  for (const fs::path destination : {"/a/composer.phar", "/a/composer.zip", "/a/tool", "/a/.hidden"}) {
    const fs::path one = part_path(destination);
    const fs::path two = part_path(destination);
    EXPECT_NE(one, two) << destination;
    for (const fs::path& p : {one, two}) {
      EXPECT_EQ(p.parent_path(), destination.parent_path());
      EXPECT_TRUE(p.filename().string().starts_with(destination.filename().string() + "." + pid + "-")) << p;
      EXPECT_EQ(p.extension(), ".part") << p;
    }
  }
  EXPECT_EQ(digest_record_path("/a/wp-cli.phar", DigestKind::Sha512), fs::path("/a/wp-cli.phar.sha512"));
  EXPECT_EQ(digest_record_path("/a/composer.phar", DigestKind::Sha256), fs::path("/a/composer.phar.sha256"));
  EXPECT_EQ(digest_record_path("/a/wordpress-6.8.1.zip", DigestKind::Sha1), fs::path("/a/wordpress-6.8.1.zip.sha1"));
  const std::string hex(64, 'a');
  EXPECT_EQ(parse_published_digest(hex + "\n", DigestKind::Sha256), hex);
  EXPECT_EQ(parse_published_digest("  " + std::string(64, 'A') + "  composer.phar", DigestKind::Sha256), hex);
  EXPECT_FALSE(parse_published_digest(hex, DigestKind::Sha512));
  EXPECT_FALSE(parse_published_digest(std::string(63, 'a') + "g", DigestKind::Sha256));
  EXPECT_FALSE(parse_published_digest("<html>", DigestKind::Sha1));
}

// ---- version offers ----------------------------------------------------------------------------

constexpr std::string_view kCheck = R"({"offers":[{"response":"upgrade","version":"6.7.1"}]})";
constexpr std::string_view kStable =
    R"({"6.4.5":"outdated","6.5":"outdated","6.5.5":"outdated","6.6":"outdated","6.6.1":"outdated",)"
    R"("6.6.2":"outdated","6.7":"insecure","6.7.1":"latest"})";

std::vector<VersionOffer> offers(std::string_view check, std::optional<std::string_view> stable) {
  return offers_from_documents(check, stable).value_or(std::vector<VersionOffer>{{"none", "none"}});
}

TEST(VersionOffers, TheNewestPatchOfTheTwoLinesBelowTheNewestRelease) {
  using V = std::vector<VersionOffer>;
  EXPECT_EQ(offers(kCheck, kStable), (V{{"latest", "Latest (6.7.1)"}, {"6.6.2", "6.6.2"}, {"6.5.5", "6.5.5"}}));
  EXPECT_EQ(offers(kCheck, std::nullopt), (V{{"latest", "Latest (6.7.1)"}}));
  EXPECT_EQ(offers(R"({"offers":[{"version":"7.0"}]})", R"({"6.8.3":1,"6.9":1,"6.9.1":1,"6.7.9":1,"7.0":1,"7.1":1})"),
            (V{{"latest", "Latest (7.0)"}, {"6.9.1", "6.9.1"}, {"6.8.3", "6.8.3"}}));
  EXPECT_EQ(offers(R"({"offers":[{"version":"6.7"}]})", R"({"6.6.9":1,"6.6.10":1})"),
            (V{{"latest", "Latest (6.7)"}, {"6.6.10", "6.6.10"}}));
  EXPECT_EQ(offers(R"({"offers":[{"version":"7"}]})", R"({"6.6.9":1})"), (V{{"latest", "Latest (7)"}}));
  EXPECT_EQ(offers(R"({"offers":[{"version":"6.7"}]})", R"({"6.6-beta2":1,"6.6":1})"),
            (V{{"latest", "Latest (6.7)"}, {"6.6-beta2", "6.6-beta2"}}));
  for (std::string_view bad : {R"({"offers":[]})", R"({"offers":[{"version":6}]})", R"([])", "not json",
                               R"({"offers":[{}]})"}) {
    EXPECT_FALSE(offers_from_documents(bad, kStable)) << bad;
  }
}

class OffersTest : public ToolsTest {
 protected:
  OffersTest() : api_(std::string(packages::endpoint_variable(packages::Endpoint::WordpressApi)), server_.base()) {
    testing::reset_offers_cache();
    testing::set_offers_clock([this] { return now_; });
  }
  ~OffersTest() override {
    testing::set_offers_clock(nullptr);
    testing::reset_offers_cache();
  }
  FixtureServer server_;
  quarvo::testing::ScopedEnv api_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(OffersTest, FreshOffersAreKeptAnHourAndTheFallbackFiveMinutes) {
  server_.serve("/core/version-check/1.7/", Reply().with_body(std::string(kCheck)));
  server_.serve("/core/stable-check/1.0/", Reply().with_body(std::string(kStable)));
  EXPECT_EQ(run(wordpress_version_offers()).size(), 3u);
  EXPECT_EQ(wp_latest_version(), "6.7.1");
  now_ += std::chrono::seconds(3599);
  EXPECT_EQ(run(wordpress_version_offers()).size(), 3u);
  EXPECT_EQ(server_.count("/core/version-check/1.7/"), 1u);

  // An hour on, the service fails: the fallback, and WP_LATEST_VERSION keeps what it knew.
  server_.serve("/core/version-check/1.7/", Reply(500).with_body("oops"));
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(run(wordpress_version_offers()), (std::vector<VersionOffer>{{"latest", "Latest"}}));
  EXPECT_EQ(server_.count("/core/version-check/1.7/"), 2u);
  EXPECT_EQ(wp_latest_version(), "6.7.1");
  now_ += std::chrono::seconds(299);
  run(wordpress_version_offers());
  EXPECT_EQ(server_.count("/core/version-check/1.7/"), 2u);
  now_ += std::chrono::seconds(1);
  run(wordpress_version_offers());
  EXPECT_EQ(server_.count("/core/version-check/1.7/"), 3u);
  const auto first = server_.requests().front();
  EXPECT_EQ(first.header("User-Agent"), "Quarvo/0.1");
}

TEST_F(OffersTest, OnlyTheStableCheckFailingStillLabelsLatestAndIsKeptAnHour) {
  server_.serve("/core/version-check/1.7/", Reply().with_body(std::string(kCheck)));
  server_.serve("/core/stable-check/1.0/", Reply().with_body("{broken"));
  EXPECT_EQ(run(wordpress_version_offers()), (std::vector<VersionOffer>{{"latest", "Latest (6.7.1)"}}));
  now_ += std::chrono::seconds(1800);
  run(wordpress_version_offers());
  EXPECT_EQ(server_.count("/core/version-check/1.7/"), 1u);
}

}  // namespace
}  // namespace quarvo::blueprints
