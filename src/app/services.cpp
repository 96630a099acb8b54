#include "app/services.hpp"

#include "terminal/sessions.hpp"

namespace quarvo::app {
namespace {

class NoSupervisor : public Supervisor {
 public:
  runtime::Task<Status> start_all_services(std::string) override {
    co_return fail("Starting services isn't available in this build yet.");
  }
  runtime::Task<Status> stop_all_services(std::string) override { co_return Status{}; }
  void stop_all_processes() override {}
};

class NoTools : public SharedTools {
 public:
  void refresh_phpmyadmin_config() override {}
  runtime::Task<void> start_mailpit_logged() override { co_return; }
  void stop_phpmyadmin() override {}
  void stop_mailpit() override {}
};

class TerminalSessions : public Terminals {
 public:
  void close_all_sessions() override { terminal::close_all_terminals(); }
};

NoSupervisor NO_SUPERVISOR;
NoTools NO_TOOLS;
TerminalSessions TERMINALS;
Services SERVICES{&NO_SUPERVISOR, &NO_TOOLS, &TERMINALS};

}  // namespace

Services& services() { return SERVICES; }

void install_services(Supervisor* supervisor, SharedTools* tools, Terminals* terminals) {
  SERVICES.supervisor = supervisor != nullptr ? supervisor : &NO_SUPERVISOR;
  SERVICES.tools = tools != nullptr ? tools : &NO_TOOLS;
  SERVICES.terminals = terminals != nullptr ? terminals : &TERMINALS;
}

}  // namespace quarvo::app
