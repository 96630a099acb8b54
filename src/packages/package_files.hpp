#pragma once
// The two list files of the catalogue in the data root: catalog.custom.json (the entries the user
// added) and installed.json (the installed registry). Both are read whole at every use and
// replaced whole at every change; nothing of them is kept in memory.
//
// Readers take no lock and see either the old or the new file (writers rename a finished
// temporary file over it). Every load-change-save holds the file's lock from loading to saving:
// CUSTOM_CATALOG_LOCK for catalog.custom.json, INSTALLED_LOCK for installed.json. Neither is held
// across an asynchronous wait, and neither is taken while the other is held.

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "packages/entries.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

extern std::mutex CUSTOM_CATALOG_LOCK;
extern std::mutex INSTALLED_LOCK;

// The files in the data root (the bare names, relative to the working folder, while the data root
// is unset).
std::filesystem::path custom_catalog_path();
std::filesystem::path installed_path();

// The lists in file order. A missing file, a file that can't be read or parsed, and one bad
// record all give the empty list, silently.
std::vector<CatalogEntry> load_custom_catalog();
std::vector<InstalledPackage> load_installed();

// For writers, under the file's lock: the list to change. A missing file is the empty list; a
// file that exists but can't be read refuses the change with
// "Couldn't read <file> (<reason>); nothing was changed.", so that a damaged file is never
// replaced by a list built on nothing.
Result<std::vector<CatalogEntry>> load_custom_catalog_for_change();
Result<std::vector<InstalledPackage>> load_installed_for_change();

// Write the whole list as the new file (pretty printed): parent folders created, then a temporary
// file beside the target renamed over it. The temporary file is the target followed by
// ".<pid>.tmp" (one writer per name, even with two instances running; and one that a killed
// process leaves is found and removed at the next start). Errors are the operating system's text
// of the failing step; the target is then unchanged. The caller holds the file's lock.
Status save_custom_packages(const std::vector<CatalogEntry>& entries);
Status save_installed(const std::vector<InstalledPackage>& rows);

// What a change made of a list: save it, or leave the file as it is.
enum class ListChange { Save, Keep };

// One whole load-change-save under the file's lock: the list for change (a damaged file refuses
// the change before `change` runs), then `change`, whose failure ends it without a save, then
// the save unless `change` kept the list. `change` must not take either lock.
Status change_custom_catalog(
    const std::function<Result<ListChange>(std::vector<CatalogEntry>&)>& change);
Status change_installed(
    const std::function<Result<ListChange>(std::vector<InstalledPackage>&)>& change);

}  // namespace quarvo::packages
