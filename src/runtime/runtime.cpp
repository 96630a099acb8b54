#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <memory>
#include <typeinfo>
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
};

Runtime& instance() {
  // Deliberately never destroyed nor stopped: worker threads may still run at static
  // destruction, and the process ends through _Exit once its shutdown work is done.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// The connection threads: each runs an io_context of its own, which no other thread runs (the
// hint 1 tells Asio so, and it then wakes no other thread for a completion).
struct ConnectionThreads {
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::atomic<long> connections{0};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;

  ConnectionThreads() {
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<Loop>());
      // A first timer makes the loop's reactor (its epoll, event and timer descriptors) now,
      // rather than with the first connection that lands there.
      asio::steady_timer first(loops.back()->io);
    }
    for (size_t i = 0; i < loops.size(); ++i) {
      threads.emplace_back([this, i] {
        this_loop = loops[i].get();
        loops[i]->io.run();
      });
    }
  }

  static thread_local Loop* this_loop;
};

thread_local ConnectionThreads::Loop* ConnectionThreads::this_loop = nullptr;

ConnectionThreads& connection_threads() {
  static ConnectionThreads* threads = new ConnectionThreads();  // never destroyed, as the runtime
  return *threads;
}

std::atomic<uint64_t> ORDER{0};

}  // namespace

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& all) {
    // A race (`||`, with_time_limit) whose branches were all cancelled with it.
    return is_cancellation(all.first_exception());
  } catch (...) {
    return false;
  }
}

uint64_t next_order() { return ORDER.fetch_add(1) + 1; }

asio::io_context& io_context() { return instance().io; }

asio::any_io_executor executor() { return instance().io.get_executor(); }

asio::any_io_executor new_strand() { return asio::make_strand(instance().io.get_executor()); }

bool is_strand(const asio::any_io_executor& ex) {
  // By the target's type: Asio 1.22's any_executor::target<T>() casts without checking it.
  const std::type_info& type = ex.target_type();
  if (type == typeid(asio::strand<asio::io_context::executor_type>) || type == typeid(asio::strand<asio::any_io_executor>)) {
    return true;
  }
  // A connection thread's own executor: one thread runs its io_context, so it is a strand.
  if (type != typeid(asio::io_context::executor_type)) return false;
  const asio::io_context* context = &ex.target<asio::io_context::executor_type>()->context();
  for (const auto& loop : connection_threads().loops) {
    if (&loop->io == context) return true;
  }
  return false;
}

asio::thread_pool& blocking_pool() { return instance().pool; }

ConnectionPlace place_connection() {
  ConnectionThreads& threads = connection_threads();
  const auto count_of = [](const ConnectionThreads::Loop* loop) {
    return loop->connections.load(std::memory_order_relaxed);
  };
  ConnectionThreads::Loop* chosen = threads.loops.front().get();
  for (const auto& loop : threads.loops) {
    if (count_of(loop.get()) < count_of(chosen)) chosen = loop.get();
  }
  ConnectionThreads::Loop* own = ConnectionThreads::this_loop;
  if (own != nullptr && count_of(own) <= count_of(chosen) + 2) chosen = own;
  chosen->connections.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<void> count(static_cast<void*>(chosen), [](void* loop) {
    static_cast<ConnectionThreads::Loop*>(loop)->connections.fetch_sub(1, std::memory_order_relaxed);
  });
  // The loop's own executor serves as the connection's strand: only its thread runs it.
  return ConnectionPlace{chosen->io.get_executor(), std::move(count), chosen};
}

asio::ip::tcp::socket settle(asio::ip::tcp::socket socket, const ConnectionPlace& place) {
  if (place.loop == connection_threads().loops.front().get()) return socket;
  asio::error_code ec;
  const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return socket;  // already gone: its task ends at its first read
  const auto handle = socket.release(ec);
  if (ec) return socket;
  asio::ip::tcp::socket moved(place.strand);
  moved.assign(protocol, handle, ec);
  return moved;
}

asio::any_io_executor listener_executor() { return connection_threads().loops.front()->io.get_executor(); }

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
  asio::co_spawn(new_strand(), std::move(task), [name = std::string(what)](std::exception_ptr e) {
    if (e && !is_cancellation(e)) report_background_failure(name, e);
  });
}

void spawn(Task<void> task) { spawn(std::move(task), "background task"); }

void throw_if_stopped(const std::stop_token& token) {
  if (token.stop_requested()) throw asio::system_error(asio::error::operation_aborted);
}

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<bool> race_with_timer(Task<void> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace detail

Task<bool> with_time_limit(Task<void> op, Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await detail::race_with_timer(std::move(op), limit);
  co_return co_await on_strand(new_strand(), detail::race_with_timer(std::move(op), limit));
}

// ---- Event

// Ends one wait early when the waiting task is cancelled. Runs where the cancellation is
// emitted, which is the waiting task's own strand.
struct Event::Cancel {
  std::weak_ptr<Event> event;
  uint64_t id;
  void operator()(asio::cancellation_type_t) const {
    auto e = event.lock();
    if (!e) return;
    if (auto complete = e->take(id)) (*complete)(asio::error::operation_aborted);
  }
};

struct Event::Initiate {
  std::shared_ptr<Event> self;
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Completes the wait on the waiter's own executor.
    Complete complete = [handler = std::move(handler), work = std::move(work)](asio::error_code ec) mutable {
      auto resume_on = work.get_executor();
      asio::post(resume_on, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
    uint64_t id = 0;
    {
      std::lock_guard hold(self->lock_);
      id = ++self->next_id_;
    }
    // The cancellation handler goes in before the waiter is recorded, while this initiation runs
    // on the waiting task's strand: nothing can emit on the slot or resume the task meanwhile.
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{self, id});
    std::unique_lock hold(self->lock_);
    if (self->set_) {
      hold.unlock();
      complete(asio::error_code());
      return;
    }
    self->waiters_.emplace(id, std::move(complete));
  }
};

std::optional<Event::Complete> Event::take(uint64_t id) {
  std::lock_guard hold(lock_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return std::nullopt;
  Complete complete = std::move(it->second);
  waiters_.erase(it);
  return complete;
}

void Event::set() {
  std::map<uint64_t, Complete> waiting;
  {
    std::lock_guard hold(lock_);
    if (set_) return;
    set_ = true;
    waiting.swap(waiters_);
  }
  for (auto& [id, complete] : waiting) complete(asio::error_code());
}

bool Event::is_set() const {
  std::lock_guard hold(lock_);
  return set_;
}

Task<void> Event::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code)>(Initiate{shared_from_this()},
                                                                                    asio::use_awaitable);
}

// ---- StoppableTask

StoppableTask::StoppableTask(asio::any_io_executor strand) : strand_(std::move(strand)) {}

std::shared_ptr<StoppableTask> StoppableTask::start(Task<void> task, std::string_view what,
                                                    std::function<void()> on_end) {
  auto self = std::shared_ptr<StoppableTask>(new StoppableTask(new_strand()));
  self->on_end_ = std::move(on_end);
  launch(self, std::move(task), what);
  return self;
}

std::shared_ptr<StoppableTask> StoppableTask::start(Task<void> task, std::string_view what) {
  return start(std::move(task), what, nullptr);
}

std::shared_ptr<StoppableTask> StoppableTask::start(Task<void> task) { return start(std::move(task), "task"); }

std::shared_ptr<StoppableTask> StoppableTask::start_on(asio::any_io_executor executor, Task<void> task,
                                                       std::string_view what) {
  auto self = std::shared_ptr<StoppableTask>(new StoppableTask(asio::make_strand(std::move(executor))));
  launch(self, std::move(task), what);
  return self;
}

void StoppableTask::launch(const std::shared_ptr<StoppableTask>& self, Task<void> task, std::string_view what) {
  asio::co_spawn(self->strand_, std::move(task),
                 asio::bind_cancellation_slot(
                     self->signal_.slot(), [self, name = std::string(what)](std::exception_ptr e) {
                       // A task ended by its cancellation is not a failure.
                       if (e && !is_cancellation(e)) report_background_failure(name, e);
                       self->on_finished();
                     }));
}

void StoppableTask::on_finished() {
  // Runs on the strand (the task's completion handler is dispatched there).
  done_->set();
  if (auto on_end = std::exchange(on_end_, nullptr)) on_end();
}

void StoppableTask::request_stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (!self->done_->is_set()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

Task<void> StoppableTask::stop_and_wait() {
  request_stop();
  return wait();
}

Task<void> StoppableTask::wait() {
  // The event is shared: the returned wait holds it, whatever becomes of this object.
  return done_->wait();
}

// ---- TaskGroup

bool TaskGroup::start(Task<void> task, std::string_view what) {
  uint64_t id = 0;
  {
    std::lock_guard hold(lock_);
    if (closed_) return false;
    id = ++next_id_;
    tasks_.emplace(id, nullptr);
    if (!idle_) idle_ = Event::create();
  }
  auto started = StoppableTask::start(std::move(task), what,
                                      [group = weak_from_this(), id] {
                                        if (auto g = group.lock()) g->finished(id);
                                      });
  bool stop = false;
  {
    std::lock_guard hold(lock_);
    // The task may have ended already, and have taken itself out.
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second = started;
    stop = stopping_;
  }
  if (stop) started->request_stop();
  return true;
}

void TaskGroup::finished(uint64_t id) {
  std::shared_ptr<Event> idle;
  {
    std::lock_guard hold(lock_);
    tasks_.erase(id);
    if (tasks_.empty()) idle = std::exchange(idle_, nullptr);
  }
  if (idle) idle->set();
}

void TaskGroup::close() {
  std::lock_guard hold(lock_);
  closed_ = true;
}

bool TaskGroup::closed() const {
  std::lock_guard hold(lock_);
  return closed_;
}

void TaskGroup::stop_all() {
  std::vector<std::shared_ptr<StoppableTask>> running;
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    for (const auto& [id, task] : tasks_) {
      if (task) running.push_back(task);
    }
  }
  for (const auto& task : running) task->request_stop();
}

bool TaskGroup::stopping() const {
  std::lock_guard hold(lock_);
  return stopping_;
}

size_t TaskGroup::running() const {
  std::lock_guard hold(lock_);
  return tasks_.size();
}

Task<bool> TaskGroup::wait_idle(Duration limit) { return wait_idle_of(shared_from_this(), limit); }

Task<bool> TaskGroup::wait_idle_of(std::shared_ptr<TaskGroup> group, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<Event> idle;
    {
      std::lock_guard hold(group->lock_);
      if (group->tasks_.empty()) co_return true;
      idle = group->idle_;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) co_return false;
    // A new task may have started after the event was set: look again.
    const bool idle_in_time = co_await with_time_limit(idle->wait(), left);
    if (!idle_in_time) co_return false;
  }
}

}  // namespace quarvo::runtime
