#include "process/runtime_record.hpp"

#include "process/state.hpp"
#include "store/ports.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

TlsPassthrough& TLS_PASSTHROUGH = *new TlsPassthrough();

// A waiting task's timer lives on a strand of its own: the wait and the wake-up (posted there by
// set) never touch it at the same time.
struct ExitNotice::Waiter {
  explicit Waiter(asio::strand<asio::any_io_executor> s, std::chrono::steady_clock::time_point deadline)
      : strand(std::move(s)), timer(strand, deadline) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

void ExitNotice::set() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(lock_);
    set_ = true;
    waiters.swap(waiters_);
  }
  for (const auto& w : waiters) {
    if (auto waiter = w.lock()) asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
  }
}

bool ExitNotice::is_set() const {
  std::lock_guard lock(lock_);
  return set_;
}

namespace {

runtime::Task<bool> wait_on_strand(std::shared_ptr<ExitNotice> notice,
                                   std::shared_ptr<ExitNotice::Waiter> waiter);

}  // namespace

runtime::Task<bool> wait_exit_until(std::shared_ptr<ExitNotice> notice,
                                    std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<ExitNotice::Waiter>(asio::make_strand(runtime::executor()), deadline);
  {
    std::lock_guard lock(notice->lock_);
    if (notice->set_) co_return true;
    notice->waiters_.push_back(waiter);
  }
  auto strand = waiter->strand;
  co_return co_await asio::co_spawn(strand, wait_on_strand(std::move(notice), std::move(waiter)),
                                    asio::use_awaitable);
}

namespace {

runtime::Task<bool> wait_on_strand(std::shared_ptr<ExitNotice> notice,
                                   std::shared_ptr<ExitNotice::Waiter> waiter) {
  for (;;) {
    if (notice->is_set()) co_return true;
    asio::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (notice->is_set()) co_return true;
    if (!ec) co_return false;  // the deadline passed
  }
}

}  // namespace

void mark_stopping(ServiceRuntime& runtime) {
  std::lock_guard lock(runtime.slots_lock);
  runtime.stopping.store(true);
  runtime.closing.store(true);
}

std::vector<std::shared_ptr<WorkerProcess>> snapshot_handles(ServiceRuntime& runtime) {
  std::lock_guard lock(runtime.slots_lock);
  std::vector<std::shared_ptr<WorkerProcess>> out;
  for (const auto& slot : runtime.slots) {
    if (slot) out.push_back(slot);
  }
  return out;
}

std::optional<uint32_t> first_worker_pid(ServiceRuntime& runtime) {
  std::lock_guard lock(runtime.slots_lock);
  for (const auto& slot : runtime.slots) {
    if (slot && slot->pid) return slot->pid;
  }
  return std::nullopt;
}

bool unregister_runtime(const std::shared_ptr<ServiceRuntime>& runtime, const std::string& service_id) {
  runtime->closing.store(true);
  runtime->unregistered.store(true);
  bool removed = false;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    const auto it = SUPERVISOR.runtimes.find(service_id);
    if (it != SUPERVISOR.runtimes.end() && it->second == runtime) {
      SUPERVISOR.runtimes.erase(it);
      removed = true;
    }
  }
  if (runtime->tls_port && !runtime->passthrough_removed.exchange(true)) {
    {
      std::lock_guard lock(TLS_PASSTHROUGH.lock);
      const auto it = TLS_PASSTHROUGH.ports.find(service_id);
      if (it != TLS_PASSTHROUGH.ports.end() && it->second == *runtime->tls_port) TLS_PASSTHROUGH.ports.erase(it);
    }
    store::release_ports({*runtime->tls_port});
  }
  return removed;
}

bool is_current_runtime(const std::string& service_id, const std::shared_ptr<ServiceRuntime>& runtime) {
  std::lock_guard lock(SUPERVISOR.lock);
  const auto it = SUPERVISOR.runtimes.find(service_id);
  return it != SUPERVISOR.runtimes.end() && it->second == runtime;
}

}  // namespace quarvo::process
