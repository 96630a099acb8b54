#pragma once
// The system's own servers a servers test runs, added to the test's data root as a user adds them:
// each kind's entry of source "system" in packages_catalog, installed with packages_install
// (install_system_package), so that every run of these tests goes that road; the environments
// then name the ids the catalogue gave. One object per data root: it installs each kind once.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc_session.hpp"

namespace quarvo::testing {

class SystemPackages {
 public:
  // The system's build of the kind ("php", "mysql", "postgres", "nginx", "apache", "node",
  // "python", "redis", "caddy") installed, unless this object installed it already; answers its
  // catalogue id ("php-8.2-system"), "" with a failure when the system has none.
  const std::string& install(IpcSession& ipc, const std::string& kind) {
    auto it = ids_.find(kind);
    if (it == ids_.end()) it = ids_.emplace(kind, install_system_package(ipc, kind)).first;
    return it->second;
  }
  void install(IpcSession& ipc, std::initializer_list<std::string> kinds) {
    for (const auto& kind : kinds) install(ipc, kind);
  }

  // The id installed for the kind; "" with a failure when this object installed none.
  const std::string& operator[](const std::string& kind) const {
    static const std::string none;
    const auto it = ids_.find(kind);
    if (it != ids_.end()) return it->second;
    ADD_FAILURE() << "no system package of " << kind << " was installed for this test";
    return none;
  }

  // create_environment (ipc_session.hpp) with each service given as (kind, name): the kinds'
  // packages installed first, the services created with their ids, on test ports.
  nlohmann::json create_environment(IpcSession& ipc, const std::filesystem::path& data_root,
                                    const std::string& template_id,
                                    const std::vector<std::pair<std::string, std::string>>& services) {
    std::vector<std::pair<std::string, std::string>> by_id;
    for (const auto& [kind, name] : services) by_id.emplace_back(install(ipc, kind), name);
    return testing::create_environment(ipc, data_root, template_id, by_id);
  }

 private:
  std::map<std::string, std::string> ids_;
};

}  // namespace quarvo::testing
