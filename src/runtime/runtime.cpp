#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::runtime {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{4};
  std::vector<std::thread> threads;

  Runtime() {
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }

  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    pool.stop();
    pool.join();
  }
};

Runtime& instance() {
  // Deliberately never destroyed: worker threads may still run at static destruction.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

std::atomic<uint64_t> ORDER{0};

}  // namespace

uint64_t next_order() { return ORDER.fetch_add(1) + 1; }

asio::io_context& io_context() { return instance().io; }

asio::any_io_executor executor() { return instance().io.get_executor(); }

asio::thread_pool& blocking_pool() { return instance().pool; }

void shutdown() { instance().stop(); }

void report_background_failure(std::string_view what, std::exception_ptr error) {
  if (!error) return;
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[quarvo] %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               text.c_str());
}

void spawn(Task<void> task, std::string_view what) {
  asio::co_spawn(executor(), std::move(task),
                 [name = std::string(what)](std::exception_ptr e) {
                   report_background_failure(name, e);
                 });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_time_limit(Task<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

StoppableTask::StoppableTask(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)), done_timer_(strand_, asio::steady_timer::time_point::max()) {}

std::shared_ptr<StoppableTask> StoppableTask::start(Task<void> task, std::string_view what) {
  auto self = std::make_shared<StoppableTask>(executor());
  asio::co_spawn(self->strand_, std::move(task),
                 asio::bind_cancellation_slot(
                     self->signal_.slot(),
                     [self, name = std::string(what)](std::exception_ptr e) {
                       // A task ended by its cancellation is not a failure.
                       try {
                         if (e) std::rethrow_exception(e);
                       } catch (const asio::system_error& err) {
                         if (err.code() != asio::error::operation_aborted) {
                           report_background_failure(name, e);
                         }
                       } catch (...) {
                         report_background_failure(name, e);
                       }
                       self->on_finished();
                     }));
  return self;
}

void StoppableTask::on_finished() {
  // Runs on the strand (the task's completion handler is dispatched there).
  finished_.store(true);
  done_timer_.cancel();
}

void StoppableTask::request_stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (!self->finished_.load()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

Task<void> StoppableTask::stop_and_wait() {
  request_stop();
  // The wait runs on the strand, where the completion handler also runs and cancels the timer.
  auto wait_on_strand = [self = shared_from_this()]() -> Task<void> {
    while (!self->finished_.load()) {
      asio::error_code ec;
      co_await self->done_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  co_await asio::co_spawn(strand_, std::move(wait_on_strand), asio::use_awaitable);
}

}  // namespace quarvo::runtime
