#include "app/assembly.hpp"

#include "config/project_files.hpp"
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
}

}  // namespace quarvo::app
