#pragma once
// The supervisor's time limits in one place, so that tests can shorten them. Every reader takes a
// copy; a change applies to what starts after it.

#include <chrono>

namespace quarvo::process {

struct Timings {
  std::chrono::milliseconds stop_limit{8000};        // a stop, from "stopping" to "stopped"
  std::chrono::milliseconds escalation{5000};        // clean signal first, the kill this long after
  std::chrono::milliseconds forced_wait{4000};       // a forced stop's wait after its kills
  std::chrono::milliseconds probe_deadline{30000};   // ports must answer within this
  std::chrono::milliseconds connect_limit{500};      // one connection attempt of the probe
  std::chrono::milliseconds sweep_pause{300};        // between two sweeps of the probe
  std::chrono::milliseconds portless_pause{800};     // "running" this long after a start without ports
  std::chrono::milliseconds restart_window{60000};   // crashes counted over this window
};

Timings timings();
void set_timings(const Timings& t);

}  // namespace quarvo::process
