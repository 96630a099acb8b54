// Blueprint runs in-process: the request reader and version parts, the registry and its commands,
// every check of run creation, the driver over small fake steps (order, logs, failure details,
// retry), and the site files against their golden copies.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "blueprints/create.hpp"
#include "blueprints/definitions.hpp"
#include "blueprints/driver.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/site_files.hpp"
#include "core/data_root.hpp"
#include "json/value.hpp"
#include "packages/package_files.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::ServiceKind;

// ---- pure rules --------------------------------------------------------------------------------

TEST(BlueprintRules, VersionPartsReadTheFirstThreeDigitRuns) {
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"8.3.14", {8, 3, 14}},
      {"PHP 8.2", {8, 2}},
      {"10.x", {10}},
      {"latest", {}},
      {"", {}},
      {"1.2.3.4", {1, 2, 3}},
      {"1234567890123456789012345.1.2", {1, 2}},
      {"  6.6.10 ", {6, 6, 10}},
      {"6.5-RC1", {6, 5, 1}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(parse_version_parts(text), parts) << text;
}

TEST(BlueprintRules, DatabaseNamesFromSlugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my-shop", "my_shop"},
      {"2024-blog", "db_2024_blog"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {std::string(31, 'a') + "-b", std::string(31, 'a')},
      {"Shop", "shop"},
      {"", "db"},
      {"my-shop-3", "my_shop_3"},
  };
  for (const auto& [slug, name] : cases) EXPECT_EQ(database_name(slug), name) << slug;
}

TEST(BlueprintRules, PasswordsUseTheAlphabetAndDiffer) {
  const std::string a = random_password(24);
  const std::string b = random_password(24);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(random_password(20).size(), 20u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(BlueprintRules, FailureDetailKeepsTheLastThreeNonBlankLines) {
  EXPECT_EQ(failure_detail("a\n\n  b  \nc\r\nd"), "b | c | d");
  EXPECT_EQ(failure_detail("only"), "only");
  EXPECT_EQ(failure_detail("\n  \n"), "");
  const std::string long_line(500, 'x');
  EXPECT_EQ(failure_detail(long_line), std::string(400, 'x') + "...");
  // Characters, not bytes, are counted.
  std::string accents;
  for (int i = 0; i < 401; ++i) accents += "é";
  std::string first400;
  for (int i = 0; i < 400; ++i) first400 += "é";
  EXPECT_EQ(failure_detail(accents), first400 + "...");
}

TEST(BlueprintRules, DefinitionsKeepTheirKeyOrder) {
  const auto def = nlohmann::ordered_json::parse(
      quarvo::json::compact(blueprint_def_json(BlueprintKind::Drupal, {{"11.x", "11.x"}})));
  std::vector<std::string> keys;
  for (auto it = def.begin(); it != def.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "icon", "docRoot", "phpMin", "phpMax",
                                            "databases", "extensions", "versions", "needsAdmin"}));
  EXPECT_EQ(def["phpMin"], "8.3");
  EXPECT_TRUE(def["phpMax"].is_null());
  EXPECT_EQ(def["needsAdmin"], true);
  EXPECT_EQ(def["versions"][0].dump(), R"({"value":"11.x","label":"11.x"})");
}

TEST(BlueprintRules, InputReaderRefusesNullForRequiredKeysOnly) {
  const auto read = [](std::string text) { return read_blueprint_input(*quarvo::json::parse(text)); };
  const std::string base =
      R"({"blueprint":"laravel","name":"x","version":"12.x","phpCatalogId":"php-8.3",)"
      R"("webCatalogId":"nginx-1.30","dbCatalogId":"mariadb-11")";
  auto ok = read(base + R"(,"path":null,"adminUser":null,"extra":5})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->path);
  EXPECT_FALSE(read(base + R"(,"adminEmail":3})"));
  auto missing = read(R"({"blueprint":"laravel","name":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `version`");
  auto null_name = read(R"({"blueprint":"laravel","name":null,"version":"12.x","phpCatalogId":"a",)"
                        R"("webCatalogId":"b","dbCatalogId":"c"})");
  EXPECT_FALSE(null_name);
}

// ---- the registry ------------------------------------------------------------------------------

class RunsTest : public quarvo::testing::DataRootTest {
 protected:
  RunsTest() {
    testing::reset_runs();
    reset_step_handlers();
    core::testing::reset_app_handle();
    core::set_app_handle(&events_);
  }
  ~RunsTest() override {
    reset_step_handlers();
    testing::reset_runs();
    core::testing::reset_app_handle();
  }

  static BlueprintRun make_run(std::string id) {
    BlueprintRun run;
    run.id = std::move(id);
    run.blueprint = "laravel";
    run.name = "Shop";
    run.status = "running";
    for (std::string_view step : kStepIds) run.steps.push_back({std::string(step), "L " + std::string(step), "pending", {}});
    run.started_at = "2026-01-01T00:00:00.000Z";
    return run;
  }
  static json answer(const Result<std::string>& r) { return json::parse(*r); }

  std::vector<json> run_events() const {
    std::vector<json> out;
    for (const auto& [name, payload] : events_.events()) {
      if (name == kRunEvent) out.push_back(json::parse(payload));
    }
    return out;
  }
  std::vector<std::string> log_texts(std::string_view run_id) const {
    std::vector<std::string> out;
    for (const auto& line : testing::whole_log(run_id)) out.push_back(line.text);
    return out;
  }

  quarvo::testing::RecordingAppHandle events_;
};

TEST_F(RunsTest, RunsAnswerNewestFirstWithTheirOptionalKeysLeftOut) {
  EXPECT_EQ(blueprints_runs(), "[]");
  append_blueprint_run(make_run("a"), {});
  append_blueprint_run(make_run("b"), {});
  const nlohmann::ordered_json runs = nlohmann::ordered_json::parse(blueprints_runs());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], "b");
  EXPECT_EQ(runs[1]["id"], "a");
  EXPECT_TRUE(runs[0].contains("envId") && runs[0]["envId"].is_null());
  EXPECT_FALSE(runs[0].contains("finishedAt"));
  EXPECT_FALSE(runs[0].contains("error"));
  EXPECT_FALSE(runs[0].contains("result"));
  EXPECT_FALSE(runs[0]["steps"][0].contains("detail"));
  std::vector<std::string> keys;
  for (auto it = runs[0].begin(); it != runs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "blueprint", "name", "envId", "status", "steps", "startedAt"}));
}

TEST_F(RunsTest, TheLogRingKeeps2000LinesAndAnswersTheNewest500) {
  append_blueprint_run(make_run("r"), {});
  for (int i = 1; i <= 3; ++i) log_run_system("r", "line " + std::to_string(i));
  json few = answer(blueprints_logs("r"));
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0]["text"], "line 1");
  EXPECT_EQ(few[0]["stream"], "system");
  EXPECT_EQ(few[0]["runId"], "r");

  for (int i = 4; i <= 2001; ++i) log_run_system("r", "line " + std::to_string(i));
  const auto whole = testing::whole_log("r");
  ASSERT_EQ(whole.size(), 2000u);
  EXPECT_EQ(whole.front().text, "line 2");
  json newest = answer(blueprints_logs("r"));
  ASSERT_EQ(newest.size(), 500u);
  EXPECT_EQ(newest.front()["text"], "line 1502");
  EXPECT_EQ(newest.back()["text"], "line 2001");
  // A line's place counts every line the run logged, also those the ring dropped.
  EXPECT_EQ(newest.front()["seq"], 1502);
  EXPECT_EQ(newest.back()["seq"], 2001);
  EXPECT_EQ(whole.front().seq, 2u);

  EXPECT_EQ(blueprints_logs("nope").error(), "Blueprint run not found: nope");
}

TEST_F(RunsTest, EachLineCarriesItsPlaceInItsRunsLogInTheAnswerAndTheEvent) {
  append_blueprint_run(make_run("a"), {});
  append_blueprint_run(make_run("b"), {});
  log_run_system("a", "a1");
  log_run_line("b", "stdout", "b1");
  log_run_line("a", "stderr", "a2");
  std::vector<std::pair<std::string, uint64_t>> emitted;
  for (const auto& [name, payload] : events_.events()) {
    if (name != kLogEvent) continue;
    const json line = json::parse(payload);
    emitted.emplace_back(line["text"], line["seq"]);
    // The keys in their order: the line's place comes last.
    const auto ordered = nlohmann::ordered_json::parse(payload);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"runId", "ts", "stream", "text", "seq"}));
  }
  EXPECT_EQ(emitted, (std::vector<std::pair<std::string, uint64_t>>{{"a1", 1}, {"b1", 1}, {"a2", 2}}));
  // The answer and the events agree line by line.
  const json answered = answer(blueprints_logs("a"));
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1]["text"], "a2");
  EXPECT_EQ(answered[1]["seq"], 2);
}

TEST_F(RunsTest, ALineForAnUnknownRunIsEmittedAndStoredNowhere) {
  log_run_line("ghost", "stdout", "hello");
  const auto all = events_.events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, kLogEvent);
  const json line = json::parse(all[0].second);
  EXPECT_EQ(line["runId"], "ghost");
  EXPECT_EQ(line["stream"], "stdout");
  EXPECT_EQ(line["text"], "hello");
  EXPECT_TRUE(line["ts"].is_number_integer());
  EXPECT_EQ(line["seq"], 0);
}

TEST_F(RunsTest, AnUnknownStepEmitsTheRunUnchangedAndAnUnknownRunNothing) {
  append_blueprint_run(make_run("r"), {});
  set_step_status("r", "nope", "done", "x");
  set_step_status("ghost", "packages", "done", "x");
  const auto runs = run_events();
  ASSERT_EQ(runs.size(), 1u);
  for (const auto& step : runs[0]["steps"]) EXPECT_EQ(step["status"], "pending");
}

TEST_F(RunsTest, RetryIsRefusedForRunningFinishedAndUnknownRuns) {
  append_blueprint_run(make_run("running"), {});
  BlueprintRun done = make_run("done");
  done.status = "succeeded";
  append_blueprint_run(done, {});
  EXPECT_EQ(blueprints_retry("running").error(), "This setup is still running.");
  EXPECT_EQ(blueprints_retry("done").error(), "This setup already finished.");
  EXPECT_EQ(blueprints_retry("ghost").error(), "Blueprint run not found: ghost");
  EXPECT_TRUE(run_events().empty());
  EXPECT_EQ(run_blueprint_input("ghost").error(), "Blueprint run not found");
}

// ---- the driver over fake steps -----------------------------------------------------------------

// Fake handlers that record the order they ran in and answer what the test says.
struct FakeSteps {
  std::mutex lock;
  std::vector<std::string> ran;
  std::map<std::string, StepOutcome> outcomes;

  void install() {
    for (std::string_view id : kStepIds) {
      set_step_handler(id, [this, id = std::string(id)](RunContext) -> runtime::Task<StepOutcome> {
        StepOutcome outcome = StepOutcome::done();
        {
          std::lock_guard l(lock);
          ran.push_back(id);
          const auto it = outcomes.find(id);
          if (it != outcomes.end()) outcome = it->second;
        }
        co_return outcome;
      });
    }
  }
};

void drive(const std::string& run_id) {
  const RunContext run = *find_run_context(run_id);
  runtime::spawn_future(run_blueprint(run, run.begin_driver())).get();
}

TEST_F(RunsTest, TheDriverWalksTheStepTableInItsOwnOrder) {
  FakeSteps fake;
  fake.install();
  BlueprintRun run = make_run("r");
  std::reverse(run.steps.begin(), run.steps.end());  // the array's order doesn't matter
  append_blueprint_run(run, {});
  drive("r");
  EXPECT_EQ(fake.ran, std::vector<std::string>(std::begin(kStepIds), std::end(kStepIds)));
  const auto logs = log_texts("r");
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(logs.front(), "== L packages");
  EXPECT_EQ(logs.back(), "Done.");
  const auto snapshot = find_blueprint_run("r");
  EXPECT_EQ(snapshot->status, "succeeded");
  EXPECT_TRUE(snapshot->finished_at);
  // The succeeded snapshot goes out before "Done." is logged.
  const auto all = events_.events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].first, kRunEvent);
  EXPECT_EQ(json::parse(all[all.size() - 2].second)["status"], "succeeded");
  EXPECT_EQ(all.back().first, kLogEvent);
}

TEST_F(RunsTest, AFailedStepEndsTheRunWithItsDetailAndRetryResumesThere) {
  FakeSteps fake;
  fake.outcomes["configure"] = StepOutcome::failed("a\n\n  b  \nc\nd");
  fake.outcomes["download"] = StepOutcome::skipped("nothing to fetch");
  fake.install();
  append_blueprint_run(make_run("r"), {});
  drive("r");

  auto run = find_blueprint_run("r");
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->error, "L configure: b | c | d");
  EXPECT_TRUE(run->finished_at);
  const auto step = [&](std::string_view id) {
    const auto now = find_blueprint_run("r");
    for (const auto& s : now->steps) {
      if (s.id == id) return s;
    }
    return BlueprintStep{};
  };
  EXPECT_EQ(step("configure").status, "failed");
  EXPECT_EQ(step("configure").detail, "b | c | d");
  EXPECT_EQ(step("download").status, "skipped");
  EXPECT_EQ(step("download").detail, "nothing to fetch");
  EXPECT_EQ(step("install").status, "pending");
  const auto logs = log_texts("r");
  const std::vector<std::string> tail(logs.end() - 5, logs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Error: a", "Error: ", "Error:   b  ", "Error: c", "Error: d"}));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "nothing to fetch"), logs.end());

  // Retry: the failed step goes back to pending and a new driver starts there.
  fake.outcomes.erase("configure");
  {
    std::lock_guard l(fake.lock);
    fake.ran.clear();
  }
  auto retried = blueprints_retry("r");
  ASSERT_TRUE(retried) << retried.error();
  ASSERT_TRUE(quarvo::testing::eventually([&] { return find_blueprint_run("r")->status == "succeeded"; }));
  EXPECT_EQ(fake.ran, (std::vector<std::string>{"configure", "install", "webserver", "finish"}));
  const auto after = log_texts("r");
  const auto retry_line = std::find(after.begin(), after.end(), "Retrying from the failed step...");
  ASSERT_NE(retry_line, after.end());
  EXPECT_EQ(*(retry_line + 1), "== L configure");
  EXPECT_FALSE(find_blueprint_run("r")->error);
}

TEST_F(RunsTest, RetryAnswersTheResetRunAndKeepsFinishedSteps) {
  BlueprintRun run = make_run("r");
  run.status = "failed";
  run.error = "L configure: x";
  run.finished_at = "2026-01-01T00:00:01.000Z";
  for (auto& s : run.steps) {
    if (s.id == "configure") {
      s.status = "failed";
      s.detail = "x";
      break;
    }
    s.status = "done";
    s.detail = "ok";
  }
  append_blueprint_run(run, {});
  // Steps from here on never finish, so the answer shows the reset run.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  set_step_handler("configure", [opened](RunContext) -> runtime::Task<StepOutcome> {
    auto wait = [opened] { opened.wait(); };
    co_await runtime::run_blocking(std::move(wait));
    co_return StepOutcome::failed("stopped by the test");
  });
  auto answer = blueprints_retry("r");
  ASSERT_TRUE(answer);
  const json j = json::parse(*answer);
  EXPECT_EQ(j["status"], "running");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("finishedAt"));
  for (const auto& s : j["steps"]) {
    if (s["id"] == "packages" || s["id"] == "download") {
      EXPECT_EQ(s["status"], "done");
      EXPECT_EQ(s["detail"], "ok");
    }
    if (s["id"] == "install") {
      EXPECT_EQ(s["status"], "pending");
    }
  }
  EXPECT_EQ(blueprints_retry("r").error(), "This setup is still running.");
  gate->set_value();
  ASSERT_TRUE(quarvo::testing::eventually([&] { return find_blueprint_run("r")->status == "failed"; }));
}

// ---- stopping a run ------------------------------------------------------------------------------

// A "download" step that waits until it is cancelled, and tells what became of it.
struct WaitingStep {
  std::shared_ptr<runtime::Event> began = runtime::Event::create();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  void install() {
    set_step_handler("download", [began = began, cancelled = cancelled](RunContext) -> runtime::Task<StepOutcome> {
      began->set();
      auto never = runtime::Event::create();
      try {
        co_await never->wait();
      } catch (const std::exception&) {
        cancelled->store(runtime::is_cancellation(std::current_exception()));
        throw;
      }
      co_return StepOutcome::done();
    });
  }
  bool wait_began() const { return runtime::spawn_future(runtime::with_time_limit(began->wait(), std::chrono::seconds(10))).get(); }
};

TEST_F(RunsTest, AStopEndsTheWaitingStepAtOnceWithItsReasonAndARetryBeginsUnstopped) {
  FakeSteps fake;
  fake.install();
  WaitingStep waiting;
  waiting.install();
  append_blueprint_run(make_run("r"), {});
  start_run_driver("r");
  ASSERT_TRUE(waiting.wait_began());
  const RunContext run = *find_run_context("r");
  run.stop()->request("Stopped by the test.");
  run.stop()->request("A second reason is ignored.");
  const bool ended = runtime::spawn_future(runtime::with_time_limit(run.stop()->ended(), std::chrono::seconds(5))).get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(waiting.cancelled->load());
  const auto after = find_blueprint_run("r");
  EXPECT_EQ(after->status, "failed");
  EXPECT_EQ(after->error, "L download: Stopped by the test.");
  {
    std::lock_guard l(fake.lock);
    EXPECT_EQ(fake.ran, (std::vector<std::string>{"packages", "environment", "services", "database"}));
  }
  EXPECT_EQ(log_texts("r").back(), "Error: Stopped by the test.");

  // The retried run's driver has a stop signal of its own.
  set_step_handler("download", [](RunContext) -> runtime::Task<StepOutcome> { co_return StepOutcome::done(); });
  ASSERT_TRUE(blueprints_retry("r"));
  ASSERT_TRUE(quarvo::testing::eventually([&] { return find_blueprint_run("r")->status == "succeeded"; }));
  EXPECT_FALSE(run.stop()->requested());
}

TEST_F(RunsTest, ACancelledDriverTaskEndsTheRunAsCancelled) {
  FakeSteps fake;
  fake.install();
  WaitingStep waiting;
  waiting.install();
  append_blueprint_run(make_run("r"), {});
  const RunContext run = *find_run_context("r");
  // As the program's running work is stopped by a quit.
  auto task = runtime::StoppableTask::start(run_blueprint(run, run.begin_driver()));
  ASSERT_TRUE(waiting.wait_began());
  runtime::spawn_future(task->stop_and_wait()).get();
  EXPECT_TRUE(waiting.cancelled->load());
  EXPECT_EQ(find_blueprint_run("r")->error, "L download: The setup was cancelled.");
  EXPECT_TRUE(run.stop()->has_ended());
}

TEST_F(RunsTest, AStopAskedBeforeAStepBeginsRunsNothingOfIt) {
  FakeSteps fake;
  fake.install();
  append_blueprint_run(make_run("r"), {});
  const RunContext run = *find_run_context("r");
  const auto stop = run.begin_driver();
  stop->request("Stopped before it began.");
  runtime::spawn_future(run_blueprint(run, stop)).get();
  EXPECT_TRUE(fake.ran.empty());
  EXPECT_EQ(find_blueprint_run("r")->error, "L packages: Stopped before it began.");
}

TEST_F(RunsTest, ARefusedDriverEndsTheRunAsCancelled) {
  set_run_starter([](runtime::Task<void>) { return false; });
  append_blueprint_run(make_run("r"), {});
  start_run_driver("r");
  set_run_starter(nullptr);
  const auto run = find_blueprint_run("r");
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->error, "The setup was cancelled.");
  EXPECT_TRUE(run->finished_at);
  EXPECT_TRUE(find_run_context("r")->stop()->has_ended());
}

TEST_F(RunsTest, RemovingAnEnvironmentStopsTheRunsThatSetItUpAndWaitsForThem) {
  struct Case {
    std::string id;
    std::optional<std::string> env_id;
    std::string project;
    std::string status;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"its-own", "env-1", "/p/elsewhere", "running", true},
      {"no-env-yet-same-folder", std::nullopt, "/p/site", "running", true},
      {"another-env", "env-2", "/p/site", "running", false},
      {"no-env-yet-other-folder", std::nullopt, "/p/other", "running", false},
      {"failed-already", "env-1", "/p/site", "failed", false},
  };
  FakeSteps fake;
  fake.install();
  WaitingStep waiting;
  waiting.install();
  for (const auto& c : cases) {
    BlueprintRun run = make_run(c.id);
    run.env_id = c.env_id;
    run.status = c.status;
    BlueprintPlan plan;
    plan.project_path = c.project;
    append_blueprint_run(run, plan);
  }
  // Every running one waits in its download step.
  std::vector<std::shared_ptr<RunStop>> stops;
  for (const auto& c : cases) {
    const RunContext run = *find_run_context(c.id);
    stops.push_back(run.begin_driver());
    if (c.status == "running") runtime::spawn(run_blueprint(run, stops.back()));
  }
  ASSERT_TRUE(quarvo::testing::eventually([&] {
    size_t waiting_now = 0;
    for (const auto& c : cases) {
      const auto now = find_blueprint_run(c.id);
      for (const auto& s : now->steps) waiting_now += s.id == "download" && s.status == "running";
    }
    return waiting_now == 4;
  }));
  runtime::spawn_future(stop_environment_runs("env-1", "/p/site")).get();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(stops[i]->requested(), c.stopped) << c.id;
    // Waited for: a stopped run has ended when the call returns.
    if (c.stopped) {
      EXPECT_TRUE(stops[i]->has_ended()) << c.id;
      EXPECT_EQ(find_blueprint_run(c.id)->error, "L download: The setup was cancelled: its environment was removed.")
          << c.id;
    } else {
      EXPECT_EQ(find_blueprint_run(c.id)->status, c.status) << c.id;
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) stops[i]->request("end of the test");
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].status == "running") runtime::spawn_future(stops[i]->ended()).get();
  }
}

TEST_F(RunsTest, AStepNotBuiltYetFailsWithOneSentence) {
  append_blueprint_run(make_run("r"), {});
  set_step_handler("packages", [](RunContext) -> runtime::Task<StepOutcome> { co_return StepOutcome::done(); });
  drive("r");
  const auto run = find_blueprint_run("r");
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->error, "L environment: This step isn't available in this build yet.");
}

// ---- creation ----------------------------------------------------------------------------------

class CreateTest : public RunsTest {
 protected:
  CreateTest() {
    std::vector<packages::CatalogEntry> custom = {php("php-8.1", "8.1.29"), php("php-8.10", "8.10.0"),
                                                  php("php-odd", "eight")};
    EXPECT_TRUE(packages::save_custom_packages(custom));
  }
  static packages::CatalogEntry php(std::string id, std::string version) {
    packages::CatalogEntry e;
    e.id = std::move(id);
    e.kind = ServiceKind::Php;
    e.name = "PHP";
    e.version = std::move(version);
    e.platform = "win32";
    e.arch = "x64";
    e.download_url = "https://example.test/php.zip";
    e.archive = "zip";
    e.bin_path = "php.exe";
    e.source = "url";
    return e;
  }
  static BlueprintInput input(std::string blueprint, std::string version, std::string php = "php-8.3",
                              std::string web = "nginx-1.30", std::string db = "mariadb-11") {
    BlueprintInput in;
    in.blueprint = std::move(blueprint);
    in.name = "My Shop";
    in.version = std::move(version);
    in.php_catalog_id = std::move(php);
    in.web_catalog_id = std::move(web);
    in.db_catalog_id = std::move(db);
    return in;
  }
};

TEST_F(CreateTest, EveryCheckAnswersItsSentenceInOrder) {
  const fs::path full = root() / "full";
  fs::create_directories(full / "public");
  quarvo::testing::write_text(full / "public" / "index.php", "x");
  struct Case {
    std::function<void(BlueprintInput&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {[](auto& in) { in.blueprint = "WordPress"; }, "Unknown blueprint \"WordPress\"."},
      {[](auto& in) { in.blueprint = " wordpress"; }, "Unknown blueprint \" wordpress\"."},
      {[](auto& in) { in.name = " -- !! "; }, "Enter a name with at least one letter or digit."},
      {[](auto& in) { in.name = " 7 "; }, ""},
      {[](auto& in) { in.version = "6.8"; }, ""},
      {[](auto& in) { in.version = " 6.8.1 "; }, ""},
      {[](auto& in) { in.version = "6"; }, "Unknown WordPress version \"6\"."},
      {[](auto& in) { in.version = "6.8.1.2"; }, "Unknown WordPress version \"6.8.1.2\"."},
      {[](auto& in) { in.version = "v6.8"; }, "Unknown WordPress version \"v6.8\"."},
      {[](auto& in) { in.version = "Latest"; }, "Unknown WordPress version \"Latest\"."},
      {[](auto& in) { in.blueprint = "laravel"; in.version = "12"; }, "Unknown Laravel version \"12\"."},
      {[](auto& in) { in.blueprint = "laravel"; in.version = "12.X"; }, "Unknown Laravel version \"12.X\"."},
      {[](auto& in) { in.blueprint = "drupal"; in.version = "9.x"; }, "Unknown Drupal version \"9.x\"."},
      {[](auto& in) { in.php_catalog_id = "php-9"; }, "Unknown PHP package \"php-9\"."},
      {[](auto& in) { in.php_catalog_id = "nginx-1.30"; }, "nginx-1.30 isn't a PHP package."},
      {[](auto& in) { in.web_catalog_id = "caddy-x"; }, "Unknown web server package \"caddy-x\"."},
      {[](auto& in) { in.web_catalog_id = "redis-5"; }, "redis-5 isn't an Nginx or Apache package."},
      {[](auto& in) { in.db_catalog_id = "nope"; }, "Unknown database package \"nope\"."},
      {[](auto& in) { in.db_catalog_id = "postgres-16"; },
       "WordPress needs MariaDB/MySQL; postgres-16 isn't one."},
      {[](auto& in) { in.blueprint = "laravel"; in.version = "12.x"; in.db_catalog_id = "redis-5"; },
       "Laravel needs MariaDB/MySQL or PostgreSQL; redis-5 isn't one."},
      {[](auto& in) { in.blueprint = "drupal"; in.version = "10.x"; in.php_catalog_id = "php-8.1"; }, ""},
      {[](auto& in) { in.blueprint = "drupal"; in.version = "11.x"; in.php_catalog_id = "php-8.2"; },
       "Drupal 11.x needs PHP 8.3 or newer; php-8.2 is PHP 8.2.24."},
      {[](auto& in) { in.blueprint = "laravel"; in.version = "12.x"; in.php_catalog_id = "php-8.10"; }, ""},
      {[](auto& in) { in.blueprint = "laravel"; in.version = "12.x"; in.php_catalog_id = "php-8.1"; },
       "Laravel 12.x needs PHP 8.2 or newer; php-8.1 is PHP 8.1.29."},
      {[](auto& in) { in.blueprint = "drupal"; in.version = "11.x"; in.php_catalog_id = "php-odd"; }, ""},
      {[&](auto& in) { in.path = util::path_text(full); },
       util::path_text(full) + " isn't empty. Pick an empty folder for the new WordPress project."},
      {[](auto& in) { in.admin_user = "my admin"; }, "The admin user name can't contain spaces or quotes."},
      {[](auto& in) { in.admin_user = "o'neil"; }, "The admin user name can't contain spaces or quotes."},
      {[](auto& in) { in.admin_user = "a\u00a0b"; }, "The admin user name can't contain spaces or quotes."},
      {[](auto& in) { in.admin_email = "me@host"; }, ""},
      {[](auto& in) { in.admin_email = "me host@x"; }, "\"me host@x\" isn't a valid email address."},
      {[](auto& in) { in.admin_email = "nobody"; }, "\"nobody\" isn't a valid email address."},
      {[](auto& in) { in.admin_password = "pass word#1"; }, ""},
      {[](auto& in) { in.admin_password = "two\nlines"; }, "The admin password can't contain a line break."},
      {[](auto& in) { in.admin_password = "ends\r"; }, "The admin password can't contain a line break."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    BlueprintInput in = input("wordpress", "latest");
    cases[i].change(in);
    auto r = plan_blueprint_run(in);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(r) << i << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), cases[i].error) << i;
    }
  }
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(blueprints_runs(), "[]");
}

TEST_F(CreateTest, DefaultsAreResolvedAndLaravelDropsTheAdminFields) {
  BlueprintInput wp = input("wordpress", " latest ");
  wp.name = "  My Shop ";
  wp.admin_password = "  ";
  auto planned = plan_blueprint_run(wp);
  ASSERT_TRUE(planned) << planned.error();
  const BlueprintPlan& plan = planned->plan;
  EXPECT_EQ(plan.input.name, "My Shop");
  EXPECT_EQ(plan.input.version, "latest");
  EXPECT_EQ(plan.input.site_title, "My Shop");
  EXPECT_EQ(plan.input.admin_user, "admin");
  EXPECT_EQ(plan.input.admin_email, "admin@my-shop.localhost");
  EXPECT_EQ(plan.input.admin_password, "  ");
  EXPECT_EQ(plan.project_path, root() / "projects" / "my-shop");
  EXPECT_EQ(plan.db_name, "my_shop");
  EXPECT_EQ(plan.db_user, "my_shop");
  EXPECT_EQ(plan.db_password.size(), 24u);
  EXPECT_EQ(planned->run.name, "My Shop");
  std::vector<std::string> labels;
  for (const auto& s : planned->run.steps) {
    labels.push_back(s.label);
    EXPECT_EQ(s.status, "pending");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Install packages", "Create environment", "Start services",
                                              "Create MariaDB database", "Download WordPress", "Configure WordPress",
                                              "Install WordPress", "Check the site", "Finish"}));
  wp.admin_password = "";
  EXPECT_EQ(plan_blueprint_run(wp)->plan.input.admin_password->size(), 20u);

  set_wp_latest_version("6.7.1");
  EXPECT_EQ(plan_blueprint_run(wp)->run.steps[4].label, "Download WordPress 6.7.1");

  BlueprintInput lv = input("laravel", "12.x", "php-8.3", "apache-2.4", "postgres-16");
  lv.site_title = "T";
  lv.admin_user = "u";
  lv.admin_email = "e@x";
  lv.admin_password = "secret";
  auto laravel = plan_blueprint_run(lv);
  ASSERT_TRUE(laravel) << laravel.error();
  EXPECT_FALSE(laravel->plan.input.site_title);
  EXPECT_FALSE(laravel->plan.input.admin_user);
  EXPECT_FALSE(laravel->plan.input.admin_email);
  EXPECT_FALSE(laravel->plan.input.admin_password);
  EXPECT_EQ(laravel->run.steps[2].label, "Start Apache and PHP");
  EXPECT_EQ(laravel->run.steps[3].label, "Create PostgreSQL database");
  EXPECT_EQ(laravel->run.steps[4].label, "Download Laravel 12.x");
  EXPECT_EQ(laravel->run.steps[6].label, "Run migrations");
}

TEST_F(CreateTest, AFolderWithOnlyDotQuarvoAndAnEmptyPublicCountsAsEmpty) {
  const fs::path p = root() / "p";
  EXPECT_TRUE(project_folder_is_empty(p));  // missing
  fs::create_directories(p / ".quarvo" / "nginx");
  quarvo::testing::write_text(p / ".quarvo" / "nginx" / "site.conf", "x");
  fs::create_directories(p / "public");
  EXPECT_TRUE(project_folder_is_empty(p));
  quarvo::testing::write_text(p / "public" / "a", "x");
  EXPECT_FALSE(project_folder_is_empty(p));
  fs::remove(p / "public" / "a");
  quarvo::testing::write_text(p / "README", "x");
  EXPECT_FALSE(project_folder_is_empty(p));
}

TEST_F(CreateTest, SlugsAvoidEnvironmentsAndRunsUnderWay) {
  std::vector<records::Environment> envs(2);
  envs[0].id = "1";
  envs[0].slug = "my-shop";
  envs[1].id = "2";
  envs[1].slug = "my-shop-2";
  ASSERT_TRUE(records::write_envs_json(records::envs_path(), envs));
  // The driver is kept from doing anything: every step waits for nothing and fails at once.
  set_step_handler("packages", [](RunContext) -> runtime::Task<StepOutcome> {
    co_return StepOutcome::failed("held");
  });
  auto first = blueprints_create(input("wordpress", "latest"));
  ASSERT_TRUE(first) << first.error();
  const std::string first_id = json::parse(*first)["id"];
  auto plan = run_blueprint_input(first_id);
  EXPECT_EQ(plan->slug, "my-shop-3");
  EXPECT_EQ(plan->db_name, "my_shop_3");
  EXPECT_EQ(plan->project_path, root() / "projects" / "my-shop-3");

  // A second request for the same name while the first is still under way gets the next slug.
  ASSERT_TRUE(quarvo::testing::eventually([&] { return find_blueprint_run(first_id)->status == "failed"; }));
  update_blueprint_run(first_id, [](BlueprintRun& r) {
    r.status = "running";
    return false;
  });
  auto second = plan_blueprint_run(input("wordpress", "latest"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->plan.slug, "my-shop-4");
  EXPECT_EQ(second->plan.db_name, "my_shop_4");
}

TEST_F(CreateTest, CreateAnswersThePlannedRunAndAnnouncesItFirst) {
  set_step_handler("packages", [](RunContext) -> runtime::Task<StepOutcome> {
    co_return StepOutcome::failed("held");
  });
  auto answer = blueprints_create(input("laravel", "11.x"));
  ASSERT_TRUE(answer) << answer.error();
  const json run = json::parse(*answer);
  EXPECT_EQ(run["status"], "running");
  for (const auto& s : run["steps"]) EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(run["id"].get<std::string>().size(), 36u);
  ASSERT_TRUE(quarvo::testing::eventually([&] { return find_blueprint_run(run["id"].get<std::string>())->status == "failed"; }));
  const auto all = events_.events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].first, kRunEvent);
  EXPECT_EQ(json::parse(all[0].second), run);
}

// ---- site files --------------------------------------------------------------------------------

TEST(BlueprintSiteFiles, EveryCombinationMatchesItsGoldenFile) {
  const std::vector<std::tuple<BlueprintKind, ServiceKind, std::string>> cases = {
      {BlueprintKind::Wordpress, ServiceKind::Nginx, "wordpress-nginx.conf"},
      {BlueprintKind::Laravel, ServiceKind::Nginx, "laravel-nginx.conf"},
      {BlueprintKind::Drupal, ServiceKind::Nginx, "drupal-nginx.conf"},
      {BlueprintKind::Wordpress, ServiceKind::Apache, "wordpress-apache.conf"},
      {BlueprintKind::Laravel, ServiceKind::Apache, "laravel-apache.conf"},
      {BlueprintKind::Drupal, ServiceKind::Apache, "drupal-apache.conf"},
  };
  const fs::path dir = fs::path(QUARVO_FIXTURES) / "blueprints";
  for (const auto& [blueprint, web, file] : cases) {
    const std::string text = blueprint_site_config(blueprint, web, "My \"Shop\"");
    if (std::getenv("QUARVO_UPDATE_GOLDEN") != nullptr) quarvo::testing::write_text(dir / file, text);
    EXPECT_EQ(text, quarvo::testing::read_text(dir / file)) << file;
    EXPECT_TRUE(text.ends_with(web == ServiceKind::Apache ? "</LocationMatch>\n" : "}\n")) << file;
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << file;
  }
  // The name with a double quote went in raw; a line break becomes a space.
  EXPECT_TRUE(blueprint_site_config(BlueprintKind::Laravel, ServiceKind::Nginx, "My \"Shop\"")
                  .starts_with("# Nginx site config for \"My \"Shop\"\" — the body"));
  const std::string broken = blueprint_site_config(BlueprintKind::Wordpress, ServiceKind::Apache, "a\nDocumentRoot /\r");
  EXPECT_TRUE(broken.starts_with("# Apache site config for \"a DocumentRoot / \" — the body")) << broken.substr(0, 80);
  EXPECT_EQ(broken.find("\nDocumentRoot /"), std::string::npos);
}

}  // namespace
}  // namespace quarvo::blueprints
