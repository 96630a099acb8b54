#include "app/services.hpp"

#include "core/data_root.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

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

// Without the terminal subsystem: the inherited PATH behind the shared tools folder, and the
// environment's own variables with its id and domain.
class NoTerminals : public Terminals {
 public:
  void close_all_sessions() override {}
  Result<TerminalEnv> terminal_env(const records::Environment& env) override {
    TerminalEnv out;
    const auto tools_bin = core::data_root() / "tools" / "bin";
    out.path = platform::path_variable();
    if (platform::path_exists(tools_bin)) {
      out.path = tools_bin.string() + (out.path.empty() ? "" : ":" + out.path);
    }
    for (const auto& [k, v] : env.env_vars) out.variables[k] = v;
    out.variables["QUARVO_ENV"] = env.id;
    out.variables["QUARVO_DOMAIN"] = env.domain;
    return out;
  }
};

NoSupervisor NO_SUPERVISOR;
NoTools NO_TOOLS;
NoTerminals NO_TERMINALS;
Services SERVICES{&NO_SUPERVISOR, &NO_TOOLS, &NO_TERMINALS};

}  // namespace

Services& services() { return SERVICES; }

void install_services(Supervisor* supervisor, SharedTools* tools, Terminals* terminals) {
  SERVICES.supervisor = supervisor != nullptr ? supervisor : &NO_SUPERVISOR;
  SERVICES.tools = tools != nullptr ? tools : &NO_TOOLS;
  SERVICES.terminals = terminals != nullptr ? terminals : &NO_TERMINALS;
}

}  // namespace quarvo::app
