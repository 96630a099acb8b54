#pragma once
// Package folders of stand-ins: for a program this machine has no build of that the product could
// find (Mailpit, which Debian doesn't package) or a build broken on purpose, a folder of links in
// the layout of its catalogue entry, registered in installed.json of a data root. Real servers
// come through the product's own packages (install_system_package in ipc_session.hpp).

#include <filesystem>
#include <string>
#include <vector>

namespace quarvo::testing {

struct PackageLink {
  std::string file;                 // inside the package folder, "/" separators
  std::filesystem::path target;     // what it points at
};

// Creates <data root>/packages/<id>/ with the links and adds (or replaces) the package's row in
// <data root>/installed.json. Answers the package folder.
std::filesystem::path register_package(const std::filesystem::path& data_root, const std::string& catalog_id,
                                       const std::vector<PackageLink>& links,
                                       const std::string& version = "stand-in");

}  // namespace quarvo::testing
