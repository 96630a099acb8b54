#include "store/removal_paths.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/user_dirs.hpp"
#include "util/text_checks.hpp"

namespace quarvo::store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxIdLength = 128;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Absolute, "." and ".." resolved by the text alone, no trailing separator.
fs::path as_written(const fs::path& p) {
  std::error_code ec;
  fs::path out = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
  if (ec) out = p;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The same with every link on the way resolved, as far as the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(as_written(p), ec);
  if (ec) return as_written(p);
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// True when `outer` is `inner` or one of its ancestors.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)i;
  return o == outer.end();
}

struct Guarded {
  std::vector<fs::path> forms;  // as written and resolved
  std::string_view is_it;       // "it is ..."
  std::string_view holds_it;    // "it holds ..."
};

Guarded guarded(const fs::path& p, std::string_view is_it, std::string_view holds_it) {
  return Guarded{{as_written(p), resolved(p)}, is_it, holds_it};
}

}  // namespace

bool is_plain_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdLength && std::all_of(id.begin(), id.end(), is_id_char);
}

Status check_plain_id(std::string_view id, std::string_view what) {
  if (is_plain_id(id)) return {};
  return fail(fmt::format("The {} id \"{}\" isn't valid, so nothing was removed.", what, util::comment_safe(id)));
}

std::optional<fs::path> service_data_folder(std::string_view env_id, std::string_view service_id) {
  if (!is_plain_id(env_id) || !is_plain_id(service_id)) return std::nullopt;
  return core::data_root() / "data" / fs::path(std::string(env_id)) / fs::path(std::string(service_id));
}

std::optional<std::string> protected_folder_reason(const fs::path& folder) {
  std::vector<Guarded> kept;
  kept.push_back(guarded(core::data_root(), "it is Quarvo's data folder", "it holds Quarvo's data folder"));
  if (auto home = platform::home_dir()) {
    kept.push_back(guarded(*home, "it is your home folder", "it holds your home folder"));
  }
  for (const fs::path& form : {as_written(folder), resolved(folder)}) {
    if (!form.has_relative_path()) return std::string("it is the root folder");
    for (const auto& g : kept) {
      for (const auto& p : g.forms) {
        if (form == p) return std::string(g.is_it);
      }
    }
    for (const auto& g : kept) {
      for (const auto& p : g.forms) {
        if (holds(form, p)) return std::string(g.holds_it);
      }
    }
  }
  return std::nullopt;
}

void delete_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

constexpr std::string_view kRemovalsFolder = "removing";
constexpr std::string_view kBesideMark = ".quarvo-removing-";
constexpr std::string_view kRecordSuffix = ".path";
constexpr std::string_view kInPlaceSuffix = ".in-place";
// A record while it is written: renamed to its own name once whole, so that a record is never
// read half written (a kill in the middle leaves this name, which the next start removes).
constexpr std::string_view kWritingSuffix = ".writing";

// The folders being deleted where they are, by a removal of this run or by the start's finishing
// of an earlier run's: a creation waits until none of them is, holds or lies in its folder. Never
// destroyed: a removal on the blocking pool may still end while the process ends.
struct InPlaceRemovals {
  std::mutex lock;
  std::condition_variable done;
  std::vector<fs::path> folders;
};
InPlaceRemovals& IN_PLACE_REMOVALS = *new InPlaceRemovals();

fs::path comparable(const fs::path& p) { return as_written(p); }

void hold_in_place(const fs::path& dir) {
  std::lock_guard hold(IN_PLACE_REMOVALS.lock);
  IN_PLACE_REMOVALS.folders.push_back(comparable(dir));
}

void release_in_place(const fs::path& dir) {
  {
    std::lock_guard hold(IN_PLACE_REMOVALS.lock);
    auto& folders = IN_PLACE_REMOVALS.folders;
    const auto it = std::find(folders.begin(), folders.end(), comparable(dir));
    if (it != folders.end()) folders.erase(it);
  }
  IN_PLACE_REMOVALS.done.notify_all();
}

// The record of a folder deleted where it is: its path, and the folder's identity, so that a
// folder made at that path since (by anyone) is never taken for it.
std::string in_place_record_text(const fs::path& dir, const platform::FileIdentity& id) {
  json::Ordered doc = json::Ordered::object();
  doc["folder"] = dir.string();
  doc["device"] = id.device;
  doc["file"] = id.file;
  return json::pretty(doc);
}

// The folder an in-place record names, while the same folder is still there.
std::optional<fs::path> in_place_folder(const fs::path& record) {
  auto text = platform::read_file(record);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  std::string folder;
  uint64_t device = 0;
  uint64_t file = 0;
  auto read = json::read_struct(*doc, "InPlaceRemoval",
                                {
                                    json::required("folder", folder, json::read_string),
                                    json::required("device", device, json::read_u64),
                                    json::required("file", file, json::read_u64),
                                });
  if (!read) return std::nullopt;
  const fs::path dir(folder);
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  const auto now = platform::file_identity(dir);
  if (!now || now->device != device || now->file != file) return std::nullopt;
  // Never a folder a removal may not delete, whatever the record says.
  if (protected_folder_reason(dir)) return std::nullopt;
  return dir;
}

// The record written whole under its name, or not there at all.
Status write_record(const fs::path& record, std::string_view text) {
  fs::path temp = record;
  temp += std::string(kWritingSuffix);
  return platform::replace_file(record, temp, text);
}

// The name a folder moved beside itself gets: ".<name>.quarvo-removing-<id>".
std::string beside_name(const fs::path& dir, std::string_view id) {
  return "." + dir.filename().string() + std::string(kBesideMark) + std::string(id);
}

// True when `path` is a name this program gave a folder for the removal `id`: a record names no
// other folder, whatever has become of its file.
bool is_beside_name(const fs::path& path, std::string_view id) {
  const std::string name = path.filename().string();
  return name.size() > kBesideMark.size() + id.size() + 1 && name.starts_with('.') &&
         name.ends_with(std::string(kBesideMark) + std::string(id));
}

// The path of a folder that doesn't end in a separator (so that its file name is its own).
fs::path without_trailing_separator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

fs::path removals_dir() { return core::data_root() / std::string(kRemovalsFolder); }

void wait_for_removals_of(const fs::path& dir) {
  const fs::path wanted = comparable(dir);
  std::unique_lock hold(IN_PLACE_REMOVALS.lock);
  IN_PLACE_REMOVALS.done.wait(hold, [&] {
    return std::none_of(IN_PLACE_REMOVALS.folders.begin(), IN_PLACE_REMOVALS.folders.end(),
                        [&](const fs::path& removing) { return holds(removing, wanted) || holds(wanted, removing); });
  });
}

void remove_folder(const fs::path& folder) {
  const fs::path dir = without_trailing_separator(folder);
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return;
  const fs::path removals = removals_dir();
  const std::string id = platform::new_uuid_v4();
  if (!core::data_root().empty() && platform::create_private_dir(removals, false)) {
    // Into the data root's own folder, where everything is Quarvo's to delete.
    const fs::path moved = removals / id;
    if (platform::rename_replacing(dir, moved)) {
      (void)platform::sync_folder(dir.parent_path().empty() ? fs::path(".") : dir.parent_path());
      delete_tree(moved);
      return;
    }
    // On another drive: beside itself, under a name the record made first will know it by.
    const fs::path beside = dir.parent_path() / beside_name(dir, id);
    const fs::path record = removals / (id + std::string(kRecordSuffix));
    if (write_record(record, beside.string())) {
      if (platform::rename_replacing(dir, beside)) {
        delete_tree(beside);
        fs::remove(record, ec);
        return;
      }
      fs::remove(record, ec);
    }
  }
  // It can't be moved (a mount point; a folder in one the user can't write): deleted where it
  // is, recorded first with its identity, so that the start after a kill finishes it; meanwhile a
  // creation in it waits for the end.
  std::optional<fs::path> recorded;
  if (!core::data_root().empty() && fs::is_directory(fs::symlink_status(dir, ec))) {
    const auto identity = platform::file_identity(dir);
    const fs::path record = removals / (id + std::string(kInPlaceSuffix));
    if (identity) {
      if (write_record(record, in_place_record_text(dir, *identity))) recorded = record;
    }
  }
  hold_in_place(dir);
  delete_tree(dir);
  release_in_place(dir);
  if (recorded) (void)platform::remove_file(*recorded);
}

InterruptedRemovals find_interrupted_removals() {
  InterruptedRemovals out;
  if (core::data_root().empty()) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(removals_dir(), ec)) {
    std::error_code kind;
    const auto type = e.symlink_status(kind).type();
    const std::string name = e.path().filename().string();
    if (type == fs::file_type::regular && name.ends_with(kRecordSuffix)) {
      // A record: the folder it names, when that has the name this removal gave it.
      const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
      if (auto text = platform::read_file(e.path())) {
        const fs::path named(*text);
        if (named.is_absolute() && is_beside_name(named, id) && platform::path_exists(named)) {
          out.folders.push_back(named);
        }
      }
      out.records.push_back(e.path());
    } else if (type == fs::file_type::regular && name.ends_with(kInPlaceSuffix)) {
      // A folder that was being deleted where it is.
      if (auto dir = in_place_folder(e.path())) {
        hold_in_place(*dir);
        out.in_place.push_back(*dir);
      }
      out.records.push_back(e.path());
    } else if (type == fs::file_type::regular && name.ends_with(kWritingSuffix)) {
      // A record a kill cut short: it was never whole, so nothing went on after it.
      out.records.push_back(e.path());
    } else if (type != fs::file_type::not_found) {
      out.folders.push_back(e.path());
    }
  }
  return out;
}

void finish_interrupted_removals(const InterruptedRemovals& left) {
  for (const auto& dir : left.folders) delete_tree(dir);
  for (const auto& dir : left.in_place) {
    delete_tree(dir);
    release_in_place(dir);
  }
  std::error_code ec;
  for (const auto& record : left.records) fs::remove(record, ec);
  const size_t finished = left.folders.size() + left.in_place.size();
  if (finished == 0) return;
  fmt::print(stderr, "[quarvo] finished removing {} folder{} that an interrupted removal left\n", finished,
             finished == 1 ? "" : "s");
  std::fflush(stderr);
}

}  // namespace quarvo::store
