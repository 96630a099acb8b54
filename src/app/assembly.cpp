#include "app/assembly.hpp"

#include "app/lifecycle.hpp"
#include "blueprints/driver.hpp"
#include "blueprints/env_steps.hpp"
#include "blueprints/project_fetch.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/site_check.hpp"
#include "blueprints/site_setup.hpp"
#include "config/config_editor.hpp"
#include "config/php_ini.hpp"
#include "config/project_files.hpp"
#include "core/proxy_control.hpp"
#include "packages/mailpit_hooks.hpp"
#include "process/launch_plan.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "proxy/listener.hpp"
#include "proxy/shared_tools.hpp"
#include "records/env_file.hpp"
#include "store/remove_env.hpp"
#include "store/scaffold.hpp"
#include "store/service_control.hpp"
#include "tls/host_cert_cache.hpp"
#include "tools/mailpit.hpp"
#include "tools/phpmyadmin.hpp"

namespace quarvo::app {
namespace {

Status ensure_project_config(const records::Environment& env, const records::ServiceConfig& service) {
  auto path = config::ensure_project_config_file(env, service);
  if (!path) return fail(path.error());
  return {};
}

// Named functions rather than lambdas: the hook holds plain function pointers, and an overload
// set (start and stop come with and without an order) can't be taken by address.
runtime::Task<Status> stop_one(std::string env_id, std::string service_id) {
  return process::stop_service(std::move(env_id), std::move(service_id));
}
runtime::Task<Status> stop_every(std::string env_id) { return process::stop_all_services(std::move(env_id)); }

// A saved configuration file asks for a restart while the service starts or runs.
bool starting_or_running(const std::string& service_id) {
  const auto status = process::service_status(service_id);
  return status && (status->status == process::ServiceState::Starting || status->status == process::ServiceState::Running);
}

std::optional<uint16_t> smtp_port() { return tools::current_smtp_port(); }

// After every save of the environments: phpMyAdmin's server list follows the database services,
// and the HTTPS certificates cached for domains that no environment has any more are dropped.
void on_envs_saved(const std::vector<records::Environment>& saved) {
  tools::refresh_phpmyadmin_config();
  std::vector<std::string> domains;
  for (const auto& env : saved) domains.push_back(env.domain);
  tls::forget_host_configs_except(domains);
}

// What the installer tells the mail catcher.
class MailpitFollowUpsPart final : public packages::MailpitFollowUps {
 public:
  void restart_mailpit_if_added(std::string_view catalog_id) override { tools::restart_mailpit_if_added(catalog_id); }
  void stop_mailpit_if_from_package(std::string_view catalog_id) override {
    tools::stop_mailpit_if_from_package(catalog_id);
  }
};

// The proxy's mail.localhost and phpmyadmin.localhost.
class ToolStarterPart final : public proxy::ToolStarter {
 public:
  runtime::Task<Result<uint16_t>> start_tool(proxy::SharedTool tool) override {
    return tool == proxy::SharedTool::Mailpit ? tools::start_mailpit() : tools::start_phpmyadmin();
  }
  std::string upstream_authorization(proxy::SharedTool tool) override {
    const auto authorization =
        tool == proxy::SharedTool::Mailpit ? tools::mailpit_authorization() : tools::phpmyadmin_authorization();
    return authorization.value_or(std::string());
  }
};

MailpitFollowUpsPart MAILPIT_FOLLOW_UPS;
ToolStarterPart TOOL_STARTER;

}  // namespace

void install_subsystems() {
  store::set_project_config_writer(&ensure_project_config);
  // Removing environments and services stops what runs first.
  store::set_service_control({&stop_one, &stop_every, &process::service_active});
  config::set_service_active_check(&starting_or_running);
  // The local proxy: start-up starts its listener, the settings move it, system_info reads it.
  core::set_proxy_control(&proxy::proxy_control());
  // The shared tools: the mail variables and php.ini's SMTP port of every service and terminal,
  // the installer's Mailpit follow-ups, the proxy's two tool names, and phpMyAdmin's server list
  // after every save of the environments.
  process::set_mail_env_source(&tools::mail_env_vars);
  config::set_smtp_port_source(&smtp_port);
  packages::install_mailpit_follow_ups(&MAILPIT_FOLLOW_UPS);
  proxy::set_tool_starter(&TOOL_STARTER);
  records::set_envs_saved_hook(&on_envs_saved);
  // Blueprint runs: the steps that build and start the environment and make its database.
  blueprints::install_environment_steps();
  // The blueprint steps that make the site.
  blueprints::set_step_handler("download", &blueprints::fetch_project_files);
  blueprints::set_step_handler("configure", &blueprints::run_configure_step);
  blueprints::set_step_handler("install", &blueprints::run_install_step);
  blueprints::set_step_handler("webserver", &blueprints::run_webserver_step);
  blueprints::set_step_handler("finish", &blueprints::run_finish_step);
  // A run's driver is part of the program's running work, so that a quit stops it with the rest;
  // removing an environment first stops the runs that are setting it up.
  blueprints::set_run_starter([](runtime::Task<void> driver) {
    return running_tasks()->start(std::move(driver), "a blueprint run");
  });
  store::set_environment_runs_stopper(&blueprints::stop_environment_runs);
}

}  // namespace quarvo::app
