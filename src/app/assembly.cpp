#include "app/assembly.hpp"

#include "config/project_files.hpp"
#include "core/proxy_control.hpp"
#include "proxy/listener.hpp"
#include "store/scaffold.hpp"

namespace quarvo::app {
namespace {

Status ensure_project_config(const records::Environment& env, const records::ServiceConfig& service) {
  auto path = config::ensure_project_config_file(env, service);
  if (!path) return fail(path.error());
  return {};
}

}  // namespace

void install_subsystems() {
  store::set_project_config_writer(&ensure_project_config);
  // The local proxy: start-up starts its listener, the settings move it, system_info reads it.
  core::set_proxy_control(&proxy::proxy_control());
}

}  // namespace quarvo::app
