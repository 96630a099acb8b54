#pragma once
// A proxy control that records what it is asked to do and reports listener states set by the test.

#include <mutex>
#include <string>
#include <vector>

#include "core/proxy_control.hpp"

namespace quarvo::testing {

class FakeProxy : public core::ProxyControl {
 public:
  core::ListenerState http_listener() override { return http; }
  core::ListenerState https_listener() override { return https; }
  void cancel_http_proxy() override { record("cancel"); }
  runtime::Task<void> restart_http_proxy(uint16_t port) override {
    record("http " + std::to_string(port));
    co_return;
  }
  runtime::Task<void> start_https_listener(uint16_t port) override {
    record("https " + std::to_string(port));
    co_return;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(lock_);
    calls_.clear();
  }

  core::ListenerState http;
  core::ListenerState https;

 private:
  void record(std::string call) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

}  // namespace quarvo::testing
