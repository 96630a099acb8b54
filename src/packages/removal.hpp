#pragma once
// Taking packages away: uninstall (the package folder and its installed rows go, the catalogue
// entry stays) and remove (a user entry goes for good, uninstalled first when installed). Both
// stop Mailpit first when it runs from the package. A package of source "local" lives in the
// user's own folder, which is never deleted.

#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// Removes packages/<id> (unless the entry is local, and only when the id is a plain folder name;
// errors ignored), then drops every installed row of the id and saves the registry. Blocking.
Status remove_package_files(std::string_view catalog_id);
// Drops every user entry with the id and saves catalog.custom.json, under CUSTOM_CATALOG_LOCK.
Status remove_custom_package(std::string_view catalog_id);

// The commands; both answer null.
runtime::Task<Result<std::string>> packages_uninstall(std::string catalog_id);
runtime::Task<Result<std::string>> packages_remove(std::string catalog_id);

}  // namespace quarvo::packages
