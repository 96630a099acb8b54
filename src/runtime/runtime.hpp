#pragma once
// The shared asynchronous runtime: one io_context run by a few worker threads, created on first
// use, and a thread pool for blocking work. Task commands, the start-up task, watchers and
// listeners run on it as coroutines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "runtime/asio.hpp"

namespace quarvo::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

// The runtime's io_context; its worker threads start on the first call.
asio::io_context& io_context();
asio::any_io_executor executor();

// The pool for blocking work (process-tree kills, certificate work, extraction, dialogs...).
asio::thread_pool& blocking_pool();

// Stops the worker threads and the pool and waits for them. Only for the end of the process
// and for tests; the runtime can't be started again afterwards.
void shutdown();

// A process-wide number that only grows. The command table stamps each command with one as it
// arrives, and work started in the program takes one when it starts, so that operations that may
// run in any order on the runtime's threads can tell which was asked for last.
uint64_t next_order();

// Writes one "[quarvo] ..." line for a task that ended with an exception nobody awaited.
void report_background_failure(std::string_view what, std::exception_ptr error);

// Starts a task on the runtime without waiting for it. An exception that escapes it is reported
// on standard error and goes no further.
void spawn(Task<void> task, std::string_view what = "background task");

// Starts a task on the runtime and gives its result as a future (for callers outside the
// runtime, such as the UI thread and tests).
template <class T>
std::future<T> spawn_future(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr e, auto... value) {
    if (e) {
      promise->set_exception(e);
    } else if constexpr (sizeof...(value) == 0) {
      promise->set_value();
    } else {
      promise->set_value(std::move(value)...);
    }
  });
  return future;
}

// Runs a blocking function on the blocking pool and resumes the awaiting task with its result
// (or its exception) on the task's own executor.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a lambda written inside a co_await expression twice: name it first.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
}

// Waits the given time on the task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `op` with a time limit: its result, or none when the time ran out first (the operation is
// then cancelled).
template <class T>
Task<std::optional<T>> with_time_limit(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it finished in time.
Task<bool> with_time_limit(Task<void> op, std::chrono::steady_clock::duration limit);

// A running task that can be asked to stop. Stopping cancels the task (its current wait ends with
// operation_aborted) and, for stop_and_wait, waits until the task has ended.
// The task runs on a strand of its own, so that its cancellation is delivered safely; work that
// should run in parallel (one task per connection, say) is spawned on runtime::executor().
class StoppableTask : public std::enable_shared_from_this<StoppableTask> {
 public:
  // Starts `task` on the runtime.
  static std::shared_ptr<StoppableTask> start(Task<void> task, std::string_view what = "task");

  // Cancels the task without waiting for it. Safe from any thread, more than once.
  void request_stop();
  // Cancels the task and waits until it has ended.
  Task<void> stop_and_wait();
  bool finished() const { return finished_.load(); }

  explicit StoppableTask(asio::any_io_executor ex);

 private:
  void on_finished();

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  asio::steady_timer done_timer_;
  std::atomic<bool> finished_{false};
};

}  // namespace quarvo::runtime
