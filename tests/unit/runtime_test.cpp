#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace quarvo::runtime {
namespace {

using namespace std::chrono_literals;

template <class T>
T wait(Task<T> task) {
  auto f = spawn_future(std::move(task));
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    std::abort();
  }
  return f.get();
}

TEST(Runtime, RunBlockingHopsToThePoolAndBack) {
  auto result = wait([]() -> Task<std::pair<bool, int>> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    const int value = co_await run_blocking([] { return 42; });
    co_await run_blocking([] {});
    // Back on the runtime: the awaiting task runs on one of its threads again.
    const bool on_runtime = io_context().get_executor().running_in_this_thread();
    co_return std::pair{worker != caller && on_runtime, value};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 42);
}

TEST(Runtime, RunBlockingPassesExceptionsOn) {
  auto message = wait([]() -> Task<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(message, "boom");
}

TEST(Runtime, TimeLimits) {
  auto fast = wait(with_time_limit(
      []() -> Task<int> {
        co_await sleep_for(1ms);
        co_return 7;
      }(),
      5s));
  EXPECT_EQ(fast, 7);

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  auto slow = wait(with_time_limit(
      [](std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
        try {
          co_await sleep_for(1h);
        } catch (const asio::system_error& e) {
          if (e.code() == asio::error::operation_aborted) flag->store(true);
          throw;
        }
        co_return 1;
      }(cancelled),
      50ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_TRUE(cancelled->load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  EXPECT_TRUE(wait(with_time_limit(sleep_for(1ms), 5s)));
  EXPECT_FALSE(wait(with_time_limit(sleep_for(1h), 20ms)));
}

TEST(Runtime, StoppableTaskStopsAndIsAwaited) {
  auto cleaned_up = std::make_shared<std::atomic<bool>>(false);
  auto task = StoppableTask::start(
      [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        struct Guard {
          std::shared_ptr<std::atomic<bool>> f;
          ~Guard() { f->store(true); }
        } guard{flag};
        co_await sleep_for(1h);
      }(cleaned_up),
      "listener");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task->finished());
  wait(task->stop_and_wait());
  EXPECT_TRUE(task->finished());
  EXPECT_TRUE(cleaned_up->load());
  // Stopping again, or a task that already ended, is harmless.
  task->request_stop();
  wait(task->stop_and_wait());
}

TEST(Runtime, StoppableTaskThatEndsByItself) {
  auto task = StoppableTask::start([]() -> Task<void> { co_return; }());
  for (int i = 0; i < 500 && !task->finished(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(task->finished());
  wait(task->stop_and_wait());

  // A failing task is reported and counts as finished; it takes nothing else down.
  auto failing = StoppableTask::start(
      []() -> Task<void> {
        throw std::runtime_error("listener broke");
        co_return;
      }(),
      "failing task");
  wait(failing->stop_and_wait());
  EXPECT_TRUE(failing->finished());
}

TEST(Runtime, ConcurrentStopsOfManyTasks) {
  std::vector<std::shared_ptr<StoppableTask>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(StoppableTask::start(sleep_for(1h)));
  std::vector<std::future<void>> stops;
  for (auto& t : tasks) stops.push_back(spawn_future(t->stop_and_wait()));
  for (auto& s : stops) ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
  for (auto& t : tasks) EXPECT_TRUE(t->finished());
}

}  // namespace
}  // namespace quarvo::runtime
