#include "platform/posix/trees.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace quarvo::platform::posix {
namespace {

// Set once, before any thread, and never freed (threads read it while the process ends).
std::atomic<const std::string*> OWN_MARK{nullptr};

// Never destroyed: exit watches may still end trees while the process ends.
std::mutex& LIVE_ROOTS_LOCK = *new std::mutex();
std::set<int>& LIVE_ROOTS = *new std::set<int>();

}  // namespace

std::string tree_entry(std::string_view mark) { return fmt::format("{}={}", kTreeVariable, mark); }

std::string new_tree_mark() {
  static std::atomic<uint64_t> count{0};
  static const std::string run = [] {
    const int self = static_cast<int>(::getpid());
    const auto st = read_stat(self);
    return fmt::format("{}-{}", self, st ? st->start_time : 0);
  }();
  return fmt::format("{}-{}", run, ++count);
}

std::vector<std::string> with_tree_mark(std::vector<std::string> env, std::string_view mark) {
  const std::string prefix = std::string(kTreeVariable) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(tree_entry(mark));
  return env;
}

std::optional<std::string> own_mark() {
  const std::string* mark = OWN_MARK.load();
  if (mark == nullptr) return std::nullopt;
  return *mark;
}

std::vector<std::string> with_own_mark(std::vector<std::string> env) {
  const auto mark = own_mark();
  if (!mark) return env;
  const std::string prefix = std::string(kTreeVariable) + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return env;
  }
  env.push_back(tree_entry(*mark));
  return env;
}

void add_live_root(int pid) {
  std::lock_guard hold(LIVE_ROOTS_LOCK);
  LIVE_ROOTS.insert(pid);
}

void remove_live_root(int pid) {
  std::lock_guard hold(LIVE_ROOTS_LOCK);
  LIVE_ROOTS.erase(pid);
}

bool is_live_root(int pid) {
  std::lock_guard hold(LIVE_ROOTS_LOCK);
  return LIVE_ROOTS.contains(pid);
}

ProcVariable environment_variable(int pid, std::string_view name) {
  ProcVariable out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return out;
  out.readable = true;
  const std::string prefix = std::string(name) + "=";
  // NUL-separated "NAME=value" texts.
  std::string item;
  while (std::getline(in, item, '\0')) {
    if (item.starts_with(prefix)) out.value = item.substr(prefix.size());
  }
  return out;
}

bool carries_no_mark(const ProcStat& p) {
  for (int look = 0; look < 2; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = read_stat(p.pid);
    if (!now || now->start_time != p.start_time || exited(now->state)) return false;
    const auto mark = environment_variable(p.pid, kTreeVariable);
    if (!mark.readable || mark.value) return false;
  }
  return true;
}

std::vector<ProcStat> unmarked_adoptees(const std::vector<ProcStat>& procs, unsigned long long since, int except) {
  std::vector<ProcStat> out;
  if (!own_mark()) return out;
  const int self = static_cast<int>(::getpid());
  for (const auto& p : procs) {
    if (p.ppid != self || exited(p.state) || p.start_time < since) continue;
    if (child_claimed(p.pid)) continue;
    if (p.session != except && is_live_root(p.session)) continue;
    if (carries_no_mark(p)) out.push_back(p);
  }
  return out;
}

}  // namespace quarvo::platform::posix

namespace quarvo::platform {

void mark_own_environment() {
  if (posix::OWN_MARK.load() != nullptr) return;
  auto* mark = new std::string(posix::new_tree_mark());
  ::setenv(std::string(posix::kTreeVariable).c_str(), mark->c_str(), 1);
  posix::OWN_MARK.store(mark);
}

}  // namespace quarvo::platform
