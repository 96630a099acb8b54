#pragma once
// What a removal may delete. A service's data folder is built from the environment's and the
// service's ids, so an id is used in a path only when it is one plain name: an empty id would
// name the environment's whole data folder, "../.." the data root. A project folder lies wherever
// the user chose; it is deleted without following links inside it, and never when it is the root
// folder, the home folder, the data root or a folder that holds one of them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::store {

// 1 to 128 ASCII letters, digits, hyphens and underscores: one folder name on every platform,
// never "." or "..". The ids the program makes (UUID text) are of this form.
bool is_plain_id(std::string_view id);

// Refuses an id that isn't plain: "The {what} id \"{id}\" isn't valid, so nothing was removed."
Status check_plain_id(std::string_view id, std::string_view what);

// The data root's "data" folder, then the environment id, then the service id; none when either
// id isn't plain.
std::optional<std::filesystem::path> service_data_folder(std::string_view env_id, std::string_view service_id);

// Why the folder must not be deleted ("it is your home folder", "it holds Quarvo's data
// folder"...), or none. The folder is compared both as written (made absolute, "." and ".."
// resolved) and with its links resolved.
std::optional<std::string> protected_folder_reason(const std::filesystem::path& folder);

// Deletes the folder with everything in it. A link is removed as a link: what it points at is
// never entered. Failures are ignored; nothing is reported.
void delete_tree(const std::filesystem::path& dir);

// The data root's folder of removals under way, "removing": what lies in it is Quarvo's to delete.
std::filesystem::path removals_dir();

// Deletes the folder for good, in a way that a crash (a kill, a power cut) can't leave half done
// and forgotten: it is first moved, in one step, to a name of Quarvo's own, into removals_dir
// (or, on another drive, beside itself as ".<name>.quarvo-removing-<id>", with a record of that
// name in removals_dir written first), and deleted there as delete_tree deletes; the start after a
// crash finishes it (finish_interrupted_removals). From the move on the folder's path is free, so
// a folder made there later (a new environment's of the same name) is a new, empty one. A folder
// that can't be moved (a mount point, or one in a folder the user can't write) is deleted where it
// is, with a record of it, its path and its identity, in removals_dir written first, so that the
// start after a crash finishes that too; until its deletion has ended, a creation in it waits
// (wait_for_removals_of). Failures are ignored; nothing is reported.
void remove_folder(const std::filesystem::path& dir);

// Waits (blocking the calling thread) while a folder that is `dir`, holds it or lies in it is
// being deleted where it stands (remove_folder, finish_interrupted_removals): a new environment's
// folder never takes what a removal hasn't deleted yet.
void wait_for_removals_of(const std::filesystem::path& dir);

// What the start-up finishes of the removals that an earlier run began and didn't end: listed by
// find_interrupted_removals (before anything of this run can begin one), deleted by
// finish_interrupted_removals, which then says on standard error how many it finished. The
// folders to delete where they are count as being deleted from the listing on (a creation in one
// waits), so every listing is finished.
struct InterruptedRemovals {
  std::vector<std::filesystem::path> folders;   // to delete (moved folders, and those records name)
  std::vector<std::filesystem::path> in_place;  // to delete where they are (still the folder recorded)
  std::vector<std::filesystem::path> records;   // to remove once their folder is gone
};
InterruptedRemovals find_interrupted_removals();
void finish_interrupted_removals(const InterruptedRemovals& left);

}  // namespace quarvo::store
