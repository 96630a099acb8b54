#include "core/data_root.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace quarvo::core {
namespace {

// Set-once cells: a reader sees nothing or the final value and takes no lock. Values are never
// freed, so a reader can't see one go away.
std::atomic<const std::filesystem::path*> DATA_ROOT{nullptr};
std::atomic<AppHandle*> APP_HANDLE{nullptr};

}  // namespace

std::filesystem::path data_root() {
  const auto* root = DATA_ROOT.load(std::memory_order_acquire);
  return root == nullptr ? std::filesystem::path() : *root;
}

bool set_data_root(std::filesystem::path root) {
  auto* value = new std::filesystem::path(std::move(root));
  const std::filesystem::path* expected = nullptr;
  if (!DATA_ROOT.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
    delete value;
    return false;
  }
  return true;
}

bool set_app_handle(AppHandle* handle) {
  AppHandle* expected = nullptr;
  return APP_HANDLE.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

AppHandle* app_handle() { return APP_HANDLE.load(std::memory_order_acquire); }

void emit(std::string_view event, const std::string& payload_json) {
  AppHandle* handle = app_handle();
  if (handle == nullptr) return;
  try {
    handle->emit_to_all(event, payload_json);
  } catch (...) {
    // A failed emission is ignored.
  }
}

namespace testing {
// The old value is kept, reachable, for the whole process: a task of an ended test (a crash-record
// write on the blocking pool, an exit watch) may still be copying it.
void reset_data_root() {
  static std::mutex lock;
  static auto& retired = *new std::vector<const std::filesystem::path*>();
  const std::filesystem::path* old = DATA_ROOT.exchange(nullptr, std::memory_order_acq_rel);
  if (old == nullptr) return;
  std::lock_guard hold(lock);
  retired.push_back(old);
}
void reset_app_handle() { APP_HANDLE.store(nullptr, std::memory_order_release); }
}  // namespace testing

}  // namespace quarvo::core
