// The command table's task commands under a quit, without the program's bindings (this test also
// runs in the ThreadSanitizer build).
#include <atomic>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "ipc/command_table.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::ipc {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::CapturingResponder;

std::shared_ptr<CapturingResponder> invoke(CommandTable& table, std::string name) {
  auto responder = std::make_shared<CapturingResponder>();
  EXPECT_TRUE(table.invoke({std::move(name), json::Value(json::Object{}), responder}));
  return responder;
}

bool idle(CommandTable& table) {
  auto f = runtime::spawn_future(table.tasks().wait_idle(5s));
  return f.wait_for(10s) == std::future_status::ready && f.get();
}

// Commands in flight when the quit comes: each gets exactly one answer, a command whose work ran
// answers its result, one stopped before its work answers that it was stopped, and nothing is
// run after the quit.
TEST(CommandTableQuit, TasksInFlightAreStoppedAndAnswered) {
  CommandTable table;
  auto jobs_run = std::make_shared<std::atomic<int>>(0);
  table.bind_task("tools_stop_mail", [](Args) -> runtime::Task<Answer> {
    co_await runtime::sleep_for(1h);
    co_return "null";
  });
  table.bind_task("tools_mail_status", [jobs_run](Args) -> runtime::Task<Answer> {
    auto job = [jobs_run] {
      std::this_thread::sleep_for(2ms);
      jobs_run->fetch_add(1);
    };
    co_await runtime::run_blocking(std::move(job));
    co_return "\"done\"";
  });
  table.bind_quick("envs_list", [](const Args&) -> Answer { return "[]"; });

  std::vector<std::shared_ptr<CapturingResponder>> sleepers, workers;
  for (int i = 0; i < 40; ++i) {
    sleepers.push_back(invoke(table, "tools_stop_mail"));
    workers.push_back(invoke(table, "tools_mail_status"));
  }
  EXPECT_EQ(invoke(table, "envs_list")->wait(), "ok []");

  table.tasks().close();
  table.tasks().stop_all();
  EXPECT_EQ(invoke(table, "envs_list")->wait(), "err Quarvo is quitting: envs_list wasn't run.");
  EXPECT_EQ(invoke(table, "tools_mail_status")->wait(), "err Quarvo is quitting: tools_mail_status wasn't run.");
  ASSERT_TRUE(idle(table));

  for (const auto& s : sleepers) {
    EXPECT_EQ(s->wait(), "err Quarvo is quitting: tools_stop_mail was stopped before it finished.");
    EXPECT_EQ(s->answers(), 1);
  }
  int done = 0;
  for (const auto& w : workers) {
    const std::string answer = w->wait();
    if (answer == "ok \"done\"") {
      ++done;
    } else {
      EXPECT_EQ(answer, "err Quarvo is quitting: tools_mail_status was stopped before it finished.");
    }
    EXPECT_EQ(w->answers(), 1);
  }
  EXPECT_EQ(done, jobs_run->load());
}

// A task command may outlive the table that started it: it holds its handler and the readers.
TEST(CommandTableQuit, ATaskOutlivesItsTable) {
  auto release = runtime::Event::create();
  std::shared_ptr<CapturingResponder> answer;
  {
    CommandTable table;
    table.bind_task("tools_mail_status", [release](Args) -> runtime::Task<Answer> {
      co_await release->wait();
      co_return "1";
    });
    answer = invoke(table, "tools_mail_status");
  }
  release->set();
  EXPECT_EQ(answer->wait(), "ok 1");
}

}  // namespace
}  // namespace quarvo::ipc
