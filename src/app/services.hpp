#pragma once
// What the application's start-up, tray and shutdown need of the subsystems that supervise
// processes, run the shared tools and hold the terminals. All three parts are there from the
// start; tests install stand-ins of their own.
//
// The installed parts live until the process ends: their task members may keep `this` (a
// coroutine member of a shorter-lived object must copy what it needs at the call instead).

#include <string>

#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::app {

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Starts (stops) every service of the environment in the supervisor's order.
  virtual runtime::Task<Status> start_all_services(std::string env_id) = 0;
  virtual runtime::Task<Status> stop_all_services(std::string env_id) = 0;
  // Ends every supervised process tree at once, on the calling thread.
  virtual void stop_all_processes() = 0;
  // Asks every supervised process tree to end cleanly, all at once, and kills what is left after
  // the escalation time (quitting).
  virtual runtime::Task<void> stop_all_processes_cleanly() = 0;
};

class SharedTools {
 public:
  virtual ~SharedTools() = default;
  // Rewrites phpMyAdmin's configuration when phpMyAdmin is installed; reports its own failure.
  virtual void refresh_phpmyadmin_config() = 0;
  // Starts Mailpit when it is installed; reports its own failure.
  virtual runtime::Task<void> start_mailpit_logged() = 0;
  // Empties the phpMyAdmin slot and ends the server's process tree when one ran.
  virtual void stop_phpmyadmin() = 0;
  virtual void stop_mailpit() = 0;
};

class Terminals {
 public:
  virtual ~Terminals() = default;
  // Closes every open terminal session (ends each shell and closes its console; waits for none).
  virtual void close_all_sessions() = 0;
};

struct Services {
  Supervisor* supervisor;
  SharedTools* tools;
  Terminals* terminals;
};

// The installed parts; parts that were never installed are the do-nothing ones.
Services& services();
void install_services(Supervisor* supervisor, SharedTools* tools, Terminals* terminals);

}  // namespace quarvo::app
