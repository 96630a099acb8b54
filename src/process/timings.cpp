#include "process/timings.hpp"

#include <mutex>

namespace quarvo::process {
namespace {
std::mutex TIMINGS_LOCK;
Timings TIMINGS;
}  // namespace

Timings timings() {
  std::lock_guard lock(TIMINGS_LOCK);
  return TIMINGS;
}

void set_timings(const Timings& t) {
  std::lock_guard lock(TIMINGS_LOCK);
  TIMINGS = t;
}

}  // namespace quarvo::process
