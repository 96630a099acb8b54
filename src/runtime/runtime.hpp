#pragma once
// The shared asynchronous runtime: one io_context run by a few worker threads, created on first
// use, and a thread pool for blocking work. Task commands, the start-up task, watchers and
// listeners run on it as coroutines.
//
// Threads and cancellation. Asio's cancellation state is not thread-safe: a cancellation must be
// emitted on the thread of execution that the cancelled coroutine runs on. So every task this
// header starts (spawn, spawn_future, StoppableTask, TaskGroup) runs on a strand of its own, and
// everything it awaits resumes on that strand:
// - `with_time_limit` runs its race on the caller's strand (or on a new one, with the caller's
//   cancellation passed over to it on that strand);
// - `run_blocking` hands its job to the pool and resumes on the caller's strand; the job never
//   sees the task's cancellation state. A job that should end early takes a std::stop_token,
//   which is stopped when the awaiting task is cancelled.
// Never `co_await asio::co_spawn(other_executor, ..., use_awaitable)` directly: Asio 1.22 passes
// the awaiting task's cancellation across into the other executor's threads. Use `on_strand`.
//
// Coroutines here own what they use: every argument is taken by value, and the members that
// return a task are plain functions that copy what the coroutine needs at the call.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"

namespace quarvo::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

// The runtime's io_context; its worker threads start on the first call.
asio::io_context& io_context();
asio::any_io_executor executor();
// A new strand of the runtime's io_context.
asio::any_io_executor new_strand();
// True when the executor is a strand (of the runtime's io_context, or over any executor), or a
// connection thread's own executor (only that thread runs it).
bool is_strand(const asio::any_io_executor& ex);

// The pool for blocking work (process-tree kills, certificate work, extraction, dialogs...).
asio::thread_pool& blocking_pool();

// The connection threads, for connections that relay bytes as fast as they come (the proxy's):
// as many as the runtime's threads, each running an io_context of its own that no other thread
// runs. A connection stays on one of them for its whole life, so every completion of it runs on
// the thread whose reactor saw its socket ready: a relayed piece costs no hand-off between
// threads, which on the shared io_context cost more than moving the bytes. Everything else of the
// runtime works there as on any strand (timers, run_blocking, on_strand, with_time_limit); work
// that waits long or computes (a certificate's issuing) belongs on the blocking pool, since it
// holds up every connection of that thread.
//
// Listeners accept on the first connection thread (listener_executor), and each connection goes
// to the thread with the fewest connections, or stays on the accepting one while that has at
// most two more than the fewest (one client after another, as a browser's handshakes or a
// script's requests come, then never changes threads); settle moves an accepted socket there.
struct ConnectionPlace {
  asio::any_io_executor strand;  // the chosen thread's executor: a strand, since that thread alone runs it
  std::shared_ptr<void> count;   // counts the connection there until it is dropped
  const void* loop = nullptr;
};
ConnectionPlace place_connection();
// The executor that listeners' acceptors belong to and accept on.
asio::any_io_executor listener_executor();
// `socket`, accepted on the listener's thread, on the place's thread.
asio::ip::tcp::socket settle(asio::ip::tcp::socket socket, const ConnectionPlace& place);

// A process-wide number that only grows. The command table stamps each command with one as it
// arrives, and work started in the program takes one when it starts, so that operations that may
// run in any order on the runtime's threads can tell which was asked for last.
uint64_t next_order();

// True when the exception is a task's cancellation (asio's operation_aborted, also as the first
// of a race's multiple_exceptions, which a cancelled with_time_limit throws): a stop, a quit, a
// time limit that ran out.
bool is_cancellation(std::exception_ptr error);

// Writes one "[quarvo] ..." line for a task that ended with an exception nobody awaited.
void report_background_failure(std::string_view what, std::exception_ptr error);

// Starts a task on a strand of its own without waiting for it. An exception that escapes it is
// reported on standard error and goes no further; a cancelled task is not reported.
void spawn(Task<void> task, std::string_view what);
void spawn(Task<void> task);

// Starts a task on a strand of its own and gives its result as a future (for callers outside
// the runtime, such as the UI thread and tests).
template <class T>
std::future<T> spawn_future(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(new_strand(), std::move(task), [promise](std::exception_ptr e, auto... value) {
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

namespace detail {

// What a pool job left for the task that awaits it.
template <class R>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::variant<std::monostate, Value, std::exception_ptr> state;

  template <class Job>
  void run(Job& job, std::stop_token token) {
    try {
      if constexpr (std::is_void_v<R>) {
        job(std::move(token));
        state.template emplace<1>();
      } else {
        state.template emplace<1>(job(std::move(token)));
      }
    } catch (...) {
      state.template emplace<2>(std::current_exception());
    }
  }
  R take() {
    if (state.index() == 2) std::rethrow_exception(std::get<2>(state));
    if constexpr (!std::is_void_v<R>) return std::move(std::get<1>(state));
  }
};

// A cancellation of the awaiting task becomes a stop request of the job's token (a stop source
// may be asked from any thread).
struct StopOnCancel {
  std::shared_ptr<std::stop_source> stop;
  void operator()(asio::cancellation_type_t) const { stop->request_stop(); }
};

// Posts the job to the pool; when it has run, the awaiting task is resumed on its own executor
// (the handler's), never on a pool thread.
template <class R, class Job>
struct InitiateBlocking {
  Outcome<R>* out;
  Job* job;
  template <class Handler>
  void operator()(Handler handler) const {
    auto stop = std::make_shared<std::stop_source>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<StopOnCancel>(StopOnCancel{stop});
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [out = out, job = job, token = stop->get_token(),
                                 handler = std::move(handler), work = std::move(work)]() mutable {
      out->run(*job, std::move(token));
      auto resume_on = work.get_executor();
      asio::post(resume_on, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
  }
};

template <class R, class Job>
Task<R> blocking_call(Job job) {
  Outcome<R> out;
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  InitiateBlocking<R, Job> initiate{&out, &job};
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
  co_return out.take();
}

}  // namespace detail

// Runs a blocking function on the blocking pool and resumes the awaiting task with its result
// (or its exception) on the task's own executor. The job runs to its end even when the task is
// cancelled meanwhile: the task then ends with operation_aborted at its next wait.
template <class F>
  requires std::invocable<F&>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = [f = std::move(f)](std::stop_token) mutable -> R { return f(); };
  return detail::blocking_call<R>(std::move(job));
}

// The same for a job that can end early: it is given a token that is stopped when the awaiting
// task is cancelled (stopped, or its time limit ran out), and checks it as often as it needs.
template <class F>
  requires std::invocable<F&, std::stop_token>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&, std::stop_token>> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  return detail::blocking_call<R>(std::move(f));
}

// For a job of run_blocking that sees its token stopped before it has done anything: it ends the
// job as the awaiting task's cancellation (operation_aborted), which the task then ends with.
void throw_if_stopped(const std::stop_token& token);

// Waits the given time on the task's executor.
Task<void> sleep_for(Duration d);

namespace detail {

// Passes a cancellation of the awaiting task over to a task on another strand, emitted there.
struct ForwardCancel {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> signal;
  void operator()(asio::cancellation_type_t type) const {
    asio::dispatch(strand, [signal = signal, type] { signal->emit(type); });
  }
};

}  // namespace detail

// Runs `task` on `strand` and resumes the caller on its own executor with the result. A
// cancellation of the caller is emitted on that strand.
template <class T>
Task<T> on_strand(asio::any_io_executor strand, Task<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) outer.template emplace<detail::ForwardCancel>(detail::ForwardCancel{strand, signal});
  // The handler that resumes us clears the caller's slot (and the forwarder in it).
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(task), std::move(token));
}

namespace detail {

template <class T>
Task<std::optional<T>> race_with_timer(Task<T> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

Task<bool> race_with_timer(Task<void> op, Duration limit);

}  // namespace detail

// Runs `op` with a time limit: its result, or none when the time ran out first. The operation is
// then cancelled, and with_time_limit waits for it to end before it returns: an operation that
// ignores cancellation (a blocking job that doesn't check its stop token, say) holds the caller
// for as long as it runs. Work that must end in time takes its own deadline or stop token.
// The race runs on the caller's strand (or a new one), where the timer's cancellation is safe.
template <class T>
Task<std::optional<T>> with_time_limit(Task<T> op, Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await detail::race_with_timer(std::move(op), limit);
  co_return co_await on_strand(new_strand(), detail::race_with_timer(std::move(op), limit));
}

// The same for an operation without a result: true when it finished in time.
Task<bool> with_time_limit(Task<void> op, Duration limit);

// A one-shot event: set once, from any thread; any number of tasks, on any executors, await it.
// A wait that is cancelled ends at once with operation_aborted.
class Event : public std::enable_shared_from_this<Event> {
 public:
  static std::shared_ptr<Event> create() { return std::shared_ptr<Event>(new Event()); }

  // Wakes every waiter, each on its own executor. Later calls do nothing.
  void set();
  bool is_set() const;
  // Ends when the event is set (at once when it already is).
  Task<void> wait();

 private:
  Event() = default;
  struct Initiate;
  struct Cancel;
  using Complete = std::move_only_function<void(asio::error_code)>;
  // The waiter's completion, taken out by whoever ends the wait first (set or cancel).
  std::optional<Complete> take(uint64_t id);

  mutable std::mutex lock_;
  bool set_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Complete> waiters_;
};

// Sets the event when it goes out of scope, so that its waiters go on however the work that holds
// it ends (done, failed, cancelled).
class SetAtEnd {
 public:
  explicit SetAtEnd(std::shared_ptr<Event> event) : event_(std::move(event)) {}
  ~SetAtEnd() { event_->set(); }
  SetAtEnd(const SetAtEnd&) = delete;
  SetAtEnd& operator=(const SetAtEnd&) = delete;

 private:
  std::shared_ptr<Event> event_;
};

// A running task that can be asked to stop. Stopping cancels the task (its current wait ends with
// operation_aborted) and, for stop_and_wait, waits until the task has ended.
// The task runs on a strand of its own, where its cancellation is emitted; work that should run
// in parallel (one task per connection, say) is spawned separately.
class StoppableTask : public std::enable_shared_from_this<StoppableTask> {
 public:
  // Starts `task` on the runtime. `on_end` (when given) runs once the task has ended, on its
  // strand.
  static std::shared_ptr<StoppableTask> start(Task<void> task, std::string_view what,
                                              std::function<void()> on_end);
  static std::shared_ptr<StoppableTask> start(Task<void> task, std::string_view what);
  static std::shared_ptr<StoppableTask> start(Task<void> task);
  // The same on a strand over `executor` (a listener's, say) instead of the runtime's.
  static std::shared_ptr<StoppableTask> start_on(asio::any_io_executor executor, Task<void> task,
                                                 std::string_view what);

  // Cancels the task without waiting for it. Safe from any thread, more than once.
  void request_stop();
  // Cancels the task and waits until it has ended. The returned task holds this one.
  Task<void> stop_and_wait();
  // Waits until the task has ended, without stopping it.
  Task<void> wait();
  bool finished() const { return done_->is_set(); }

 private:
  explicit StoppableTask(asio::any_io_executor strand);
  static void launch(const std::shared_ptr<StoppableTask>& self, Task<void> task, std::string_view what);
  void on_finished();

  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;  // strand only
  std::shared_ptr<Event> done_ = Event::create();
  std::function<void()> on_end_;
};

// The tasks of one kind of work, so that they can be refused, stopped and waited for as a whole:
// the program runs every task command and tray task in one, and quitting closes it, stops what
// runs and waits for it with a deadline. Safe from any thread.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> create() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }

  // Starts the task on a strand of its own. False, and the task is destroyed without having run,
  // when the group is closed.
  bool start(Task<void> task, std::string_view what);
  // From now on `start` refuses.
  void close();
  bool closed() const;
  // Asks every running task to stop (and every task started from now on).
  void stop_all();
  bool stopping() const;
  size_t running() const;
  // Ends when no task of the group runs (true), or when `limit` has passed first (false).
  Task<bool> wait_idle(Duration limit);

 private:
  TaskGroup() = default;
  void finished(uint64_t id);
  // A static member, not a coroutine member: the coroutine holds the group, not a raw `this`.
  static Task<bool> wait_idle_of(std::shared_ptr<TaskGroup> group, Duration limit);

  mutable std::mutex lock_;
  bool closed_ = false;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<StoppableTask>> tasks_;  // null while one is being started
  std::shared_ptr<Event> idle_;                               // set when the last task ends
};

}  // namespace quarvo::runtime
