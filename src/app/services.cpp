#include "app/services.hpp"

#include "process/supervisor.hpp"
#include "terminal/sessions.hpp"
#include "tools/mailpit.hpp"
#include "tools/phpmyadmin.hpp"

namespace quarvo::app {
namespace {

// The service supervisor as start-up, the tray and the exit paths see it.
class ProcessSupervisor : public Supervisor {
 public:
  runtime::Task<Status> start_all_services(std::string env_id) override {
    return process::start_all_services(std::move(env_id));
  }
  runtime::Task<Status> stop_all_services(std::string env_id) override {
    return process::stop_all_services(std::move(env_id));
  }
  void stop_all_processes() override { process::stop_all_processes(); }
  runtime::Task<void> stop_all_processes_cleanly() override { return process::stop_all_processes_cleanly(); }
};

// The mail catcher and phpMyAdmin.
class ToolsPart : public SharedTools {
 public:
  void refresh_phpmyadmin_config() override { tools::refresh_phpmyadmin_config(); }
  runtime::Task<void> start_mailpit_logged() override { return tools::start_mailpit_logged(); }
  void stop_phpmyadmin() override { tools::stop_phpmyadmin(); }
  void stop_mailpit() override { tools::stop_mailpit(); }
};

class TerminalSessions : public Terminals {
 public:
  void close_all_sessions() override { terminal::close_all_terminals(); }
};

ProcessSupervisor SUPERVISOR_PART;
ToolsPart TOOLS_PART;
TerminalSessions TERMINALS;
Services SERVICES{&SUPERVISOR_PART, &TOOLS_PART, &TERMINALS};

}  // namespace

Services& services() { return SERVICES; }

void install_services(Supervisor* supervisor, SharedTools* tools, Terminals* terminals) {
  SERVICES.supervisor = supervisor != nullptr ? supervisor : &SUPERVISOR_PART;
  SERVICES.tools = tools != nullptr ? tools : &TOOLS_PART;
  SERVICES.terminals = terminals != nullptr ? terminals : &TERMINALS;
}

}  // namespace quarvo::app
