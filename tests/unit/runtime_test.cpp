#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/loopback.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::runtime {
namespace {

using namespace std::chrono_literals;
using Flag = std::shared_ptr<std::atomic<bool>>;

Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Waits for a future with a bound: a task that never ends fails the test instead of hanging it.
template <class T>
T wait_future(std::future<T> f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    std::abort();
  }
  return f.get();
}

template <class T>
T wait(Task<T> task) {
  return wait_future(spawn_future(std::move(task)));
}

// Runs a task on the bare io_context executor, as code that doesn't use our spawn helpers would.
template <class T>
T wait_unstranded(Task<T> task) {
  return wait_future(asio::co_spawn(executor(), std::move(task), asio::use_future));
}

// Keeps its executor busy: yields to it again and again, as a long computation in small steps
// would, and notes its cancellation.
Task<int> busy(Flag cancelled) {
  try {
    for (;;) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) cancelled->store(true);
    throw;
  }
  co_return 0;
}

Task<int> sleeper(Flag cancelled) {
  try {
    co_await sleep_for(1h);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) cancelled->store(true);
    throw;
  }
  co_return 1;
}

// A blocking job that ends when its token is stopped (or after 20 s); true when it was stopped.
bool stoppable_sleep(std::stop_token token) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (token.stop_requested()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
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

TEST(Runtime, StrandsAreToldFromThePlainExecutor) {
  EXPECT_TRUE(is_strand(new_strand()));
  EXPECT_TRUE(is_strand(asio::make_strand(executor())));
  EXPECT_FALSE(is_strand(executor()));
  EXPECT_FALSE(is_strand(blocking_pool().get_executor()));
  // Every task started here runs on one.
  EXPECT_TRUE(wait([]() -> Task<bool> { co_return is_strand(co_await asio::this_coro::executor); }()));
  // A connection thread's executor is one (its thread alone runs it); another io_context's isn't.
  EXPECT_TRUE(is_strand(place_connection().strand));
  EXPECT_TRUE(is_strand(listener_executor()));
  asio::io_context other;
  EXPECT_FALSE(is_strand(other.get_executor()));
}

// Connections go to the connection thread with the fewest, or stay where they were accepted while
// that thread has at most two more; each is counted there until its count is dropped.
TEST(Runtime, ConnectionsSpreadOverTheConnectionThreads) {
  // From the listeners' thread, as the accept loops place them.
  auto places = asio::co_spawn(
                          listener_executor(),
                          []() -> Task<std::vector<ConnectionPlace>> {
                            std::vector<ConnectionPlace> held;
                            for (int i = 0; i < 24; ++i) held.push_back(place_connection());
                            co_return held;
                          }(),
                          asio::use_future)
                          .get();
  std::map<const void*, int> per_thread;
  for (const auto& p : places) ++per_thread[p.loop];
  const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  EXPECT_EQ(per_thread.size(), threads);
  int fewest = 24, most = 0;
  for (const auto& [loop, n] : per_thread) {
    fewest = std::min(fewest, n);
    most = std::max(most, n);
  }
  EXPECT_LE(most - fewest, 3) << "the accepting thread keeps at most two more, and the rest are even";
  // Once they have ended, a client's connections one after another stay on the accepting thread.
  const void* listening = places.front().loop;  // the first went where it was accepted
  places.clear();
  const auto one_after_another = asio::co_spawn(
                                     listener_executor(),
                                     []() -> Task<std::vector<const void*>> {
                                       std::vector<const void*> loops;
                                       for (int i = 0; i < 5; ++i) loops.push_back(place_connection().loop);
                                       co_return loops;
                                     }(),
                                     asio::use_future)
                                     .get();
  for (const void* loop : one_after_another) EXPECT_EQ(loop, listening);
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

  auto cancelled = flag();
  auto slow = wait(with_time_limit(sleeper(cancelled), 50ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_TRUE(cancelled->load());

  EXPECT_TRUE(wait(with_time_limit(sleep_for(1ms), 5s)));
  EXPECT_FALSE(wait(with_time_limit(sleep_for(1h), 20ms)));
}

// The timer's cancellation of an operation that is running at that moment, from tasks on a strand
// and from tasks on the bare io_context: the race runs where the cancellation is safe (the
// ThreadSanitizer build reports it otherwise).
TEST(Runtime, TimeLimitsOverBusyOperations) {
  for (const bool stranded : {true, false}) {
    std::vector<std::future<std::optional<int>>> runs;
    std::vector<Flag> flags;
    for (int i = 0; i < 40; ++i) {
      flags.push_back(flag());
      auto limited = with_time_limit(busy(flags.back()), 2ms);
      runs.push_back(stranded ? spawn_future(std::move(limited))
                              : asio::co_spawn(executor(), std::move(limited), asio::use_future));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_FALSE(wait_future(std::move(runs[i])).has_value()) << stranded;
      EXPECT_TRUE(flags[i]->load()) << stranded;
    }
  }
}

// A time limit can't cut a blocking job short: with_time_limit waits for the loser. A job that
// takes its stop token ends when the limit passes; one that doesn't has finished by the time the
// limit returns.
TEST(Runtime, TimeLimitsOverBlockingJobs) {
  for (const bool stranded : {true, false}) {
    auto stopped = flag();
    auto limited = with_time_limit(run_blocking([stopped](std::stop_token token) {
                                     stopped->store(stoppable_sleep(std::move(token)));
                                     return 1;
                                   }),
                                   20ms);
    EXPECT_FALSE((stranded ? wait(std::move(limited)) : wait_unstranded(std::move(limited))).has_value());
    EXPECT_TRUE(stopped->load()) << stranded;
  }

  auto finished = flag();
  EXPECT_FALSE(wait(with_time_limit(run_blocking([finished] {
                                      std::this_thread::sleep_for(100ms);
                                      finished->store(true);
                                    }),
                                    10ms)));
  EXPECT_TRUE(finished->load());
}

// A stop that arrives while the task waits for the pool: the job runs to its end on the pool
// (without seeing the task's cancellation state), then the task ends at its next wait.
TEST(Runtime, StopsWhileAwaitingThePool) {
  for (int round = 0; round < 20; ++round) {
    auto job_done = flag();
    auto after_job = flag();
    auto token_stopped = flag();
    auto task = StoppableTask::start(
        [](Flag job_done, Flag after_job, Flag token_stopped) -> Task<void> {
          // Named first: g++ 12 destroys a lambda written inside a co_await expression twice.
          auto job = [job_done] {
            std::this_thread::sleep_for(5ms);
            job_done->store(true);
          };
          co_await run_blocking(std::move(job));
          after_job->store(true);
          token_stopped->store(co_await run_blocking(stoppable_sleep));
          co_await sleep_for(1h);
        }(job_done, after_job, token_stopped),
        "pool user");
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 8));
    wait(task->stop_and_wait());
    EXPECT_TRUE(task->finished());
    // Where the stop came in decides how far the task got, never whether the job completed.
    if (after_job->load()) {
      EXPECT_TRUE(job_done->load());
    }
  }

  // Stopped during the second, stoppable job: that job sees its token stopped.
  auto token_stopped = flag();
  auto task = StoppableTask::start(
      [](Flag stopped) -> Task<void> { stopped->store(co_await run_blocking(stoppable_sleep)); }(token_stopped));
  std::this_thread::sleep_for(20ms);
  wait(task->stop_and_wait());
  EXPECT_TRUE(token_stopped->load());
}

TEST(Runtime, StoppableTaskStopsAndIsAwaited) {
  auto cleaned_up = flag();
  auto task = StoppableTask::start(
      [](Flag flag) -> Task<void> {
        struct Guard {
          Flag f;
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
  wait(task->wait());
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

// The waits a handle gives out hold what they need: the caller may drop the handle before it
// awaits them.
TEST(Runtime, DroppedHandles) {
  auto ended = StoppableTask::start([]() -> Task<void> { co_return; }());
  wait(ended->wait());
  auto stop = ended->stop_and_wait();
  auto plain = ended->wait();
  ended.reset();
  wait(std::move(stop));
  wait(std::move(plain));

  auto running = StoppableTask::start(sleep_for(1h));
  auto stop_running = running->stop_and_wait();
  running.reset();
  wait(std::move(stop_running));

  auto group = TaskGroup::create();
  group->start(sleep_for(5ms), "short");
  auto idle = group->wait_idle(5s);
  group.reset();
  EXPECT_TRUE(wait(std::move(idle)));

  auto event = Event::create();
  auto waiting = spawn_future(event->wait());
  auto later = event->wait();
  event->set();
  event.reset();
  wait_future(std::move(waiting));
  wait(std::move(later));
}

TEST(Runtime, ConcurrentStopsOfManyTasks) {
  std::vector<std::shared_ptr<StoppableTask>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(StoppableTask::start(sleep_for(1h)));
  std::vector<std::future<void>> stops;
  for (auto& t : tasks) stops.push_back(spawn_future(t->stop_and_wait()));
  for (auto& s : stops) ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
  for (auto& t : tasks) EXPECT_TRUE(t->finished());
}

TEST(Runtime, EventsWakeEveryWaiterAndCancelledWaitsEndAtOnce) {
  auto event = Event::create();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 20; ++i) waiters.push_back(spawn_future(event->wait()));
  waiters.push_back(asio::co_spawn(executor(), event->wait(), asio::use_future));
  // A wait with a time limit that runs out ends without the event.
  EXPECT_FALSE(wait(with_time_limit(event->wait(), 10ms)));
  EXPECT_FALSE(event->is_set());
  event->set();
  event->set();
  for (auto& w : waiters) wait_future(std::move(w));
  EXPECT_TRUE(event->is_set());
  // Once set, a wait ends at once.
  EXPECT_TRUE(wait(with_time_limit(event->wait(), 5s)));
}

// A cancellation of the caller reaches a task it runs on another strand, emitted there.
TEST(Runtime, OnStrandPassesTheCallersCancellationOver) {
  auto cancelled = flag();
  auto task = StoppableTask::start([](Flag cancelled) -> Task<void> {
    (void)co_await on_strand(new_strand(), sleeper(cancelled));
  }(cancelled));
  std::this_thread::sleep_for(20ms);
  wait(task->stop_and_wait());
  EXPECT_TRUE(cancelled->load());
  EXPECT_EQ(wait(on_strand(new_strand(), []() -> Task<int> { co_return 5; }())), 5);
}

TEST(Runtime, TaskGroupsRefuseStopAndDrain) {
  auto group = TaskGroup::create();
  std::vector<Flag> cancelled;
  for (int i = 0; i < 10; ++i) {
    cancelled.push_back(flag());
    ASSERT_TRUE(group->start([](Flag f) -> Task<void> { (void)co_await sleeper(f); }(cancelled.back()), "sleeper"));
  }
  // A task that ends by itself leaves the group.
  ASSERT_TRUE(group->start(sleep_for(1ms), "short"));
  for (int i = 0; i < 500 && group->running() != 10; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(group->running(), 10u);
  EXPECT_FALSE(wait(group->wait_idle(10ms)));

  group->close();
  auto never_ran = flag();
  EXPECT_FALSE(group->start([](Flag f) -> Task<void> {
    f->store(true);
    co_return;
  }(never_ran), "late"));
  group->stop_all();
  EXPECT_TRUE(wait(group->wait_idle(5s)));
  EXPECT_EQ(group->running(), 0u);
  for (const auto& f : cancelled) EXPECT_TRUE(f->load());
  EXPECT_FALSE(never_ran->load());

  // A task that doesn't heed its stop holds the drain until it ends, or its deadline passes.
  auto stubborn = TaskGroup::create();
  auto done = flag();
  stubborn->start(run_blocking([done] {
                    std::this_thread::sleep_for(200ms);
                    done->store(true);
                  }),
                  "stubborn");
  stubborn->stop_all();
  EXPECT_FALSE(wait(stubborn->wait_idle(10ms)));
  EXPECT_TRUE(wait(stubborn->wait_idle(5s)));
  EXPECT_TRUE(done->load());

  // Once stopping, a task started later (before the group is closed) is stopped too.
  auto started_late = flag();
  ASSERT_TRUE(stubborn->start([](Flag f) -> Task<void> { (void)co_await sleeper(f); }(started_late), "late"));
  EXPECT_TRUE(wait(stubborn->wait_idle(5s)));
  EXPECT_TRUE(started_late->load());
}

}  // namespace
}  // namespace quarvo::runtime

namespace quarvo::runtime {
namespace {

// What connect_loopback answers for a socket whose connect is made to meet itself: bound to the
// very port it connects to, as the kernel binds one whose chosen local end is the port asked for
// (nothing listens there). The test holds the port, so no other program can listen on it.
TEST(Loopback, ASocketConnectedToItselfIsRefusedAndClosed) {
  const uint16_t port = quarvo::testing::free_port();
  const auto outcome = [port]() -> Task<std::pair<asio::error_code, bool>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const asio::error_code error = co_await connect_loopback(socket, port);
    co_return std::pair{error, socket.is_open()};
  };
  const auto [error, open] = wait(outcome());
  EXPECT_EQ(error, asio::error::connection_refused);
  EXPECT_FALSE(open);

  // A port that something listens on is still reached.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t listening = acceptor.local_endpoint().port();
  const auto reached = [listening]() -> Task<asio::error_code> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_return co_await connect_loopback(socket, listening);
  };
  EXPECT_FALSE(wait(reached()));
}

// Which loopback address a connection goes to when the two hold different listeners: only one
// of this user's is connected to; another user's listener (nobody's, here) gets no connection,
// whichever address it holds. The test holds the port, so no other program listens on it.
TEST(Loopback, OnlyAListenerOfThisUserIsConnectedTo) {
  enum class Holder { None, Ours, Nobody };
  enum class Reached { V4, V6, Refused };
  struct Case {
    const char* what;
    Holder v4, v6;
    Reached reached;
  };
  const Case cases[] = {
      {"ours on 127.0.0.1", Holder::Ours, Holder::None, Reached::V4},
      {"ours on [::1]", Holder::None, Holder::Ours, Reached::V6},
      {"ours on both", Holder::Ours, Holder::Ours, Reached::V4},
      {"nothing", Holder::None, Holder::None, Reached::Refused},
      {"another user's on 127.0.0.1, ours on [::1]", Holder::Nobody, Holder::Ours, Reached::V6},
      {"another user's alone", Holder::Nobody, Holder::None, Reached::Refused},
  };
  for (const auto& c : cases) {
    if (c.v4 == Holder::Nobody && ::geteuid() != 0) {
      std::fprintf(stderr, "%s: only root can make a listener of another user (nobody), case left out\n", c.what);
      continue;
    }
    const uint16_t port = quarvo::testing::free_port();
    asio::io_context io;
    std::optional<asio::ip::tcp::acceptor> v4, v6;
    if (c.v4 == Holder::Ours) v4.emplace(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (c.v6 == Holder::Ours) v6.emplace(io, asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port));
    std::optional<quarvo::testing::ListenerOfNobody> nobody;
    if (c.v4 == Holder::Nobody) {
      nobody.emplace(port);
      ASSERT_TRUE(nobody->started()) << c.what;
    }
    const auto outcome = [port]() -> Task<std::pair<asio::error_code, bool>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      const asio::error_code error = co_await connect_loopback(socket, port);
      asio::error_code ignored;
      const bool v6_end = !error && socket.remote_endpoint(ignored).address().is_v6();
      co_return std::pair{error, v6_end};
    };
    const auto [error, v6_end] = wait(outcome());
    switch (c.reached) {
      case Reached::V4:
        EXPECT_FALSE(error) << c.what << ": " << error.message();
        EXPECT_FALSE(v6_end) << c.what;
        break;
      case Reached::V6:
        EXPECT_FALSE(error) << c.what << ": " << error.message();
        EXPECT_TRUE(v6_end) << c.what;
        break;
      case Reached::Refused: EXPECT_EQ(error, asio::error::connection_refused) << c.what; break;
    }
    if (nobody) {
      EXPECT_EQ(nobody->report().connections, 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace quarvo::runtime
