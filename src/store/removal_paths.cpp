#include "store/removal_paths.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.hpp"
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
    const auto written = platform::write_new_file_synced(record, beside.string());
    if (written && *written) {
      if (platform::rename_replacing(dir, beside)) {
        delete_tree(beside);
        fs::remove(record, ec);
        return;
      }
      fs::remove(record, ec);
    }
  }
  delete_tree(dir);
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
    } else if (type != fs::file_type::not_found) {
      out.folders.push_back(e.path());
    }
  }
  return out;
}

void finish_interrupted_removals(const InterruptedRemovals& left) {
  for (const auto& dir : left.folders) delete_tree(dir);
  std::error_code ec;
  for (const auto& record : left.records) fs::remove(record, ec);
  if (left.folders.empty()) return;
  fmt::print(stderr, "[quarvo] finished removing {} folder{} that an interrupted removal left\n", left.folders.size(),
             left.folders.size() == 1 ? "" : "s");
  std::fflush(stderr);
}

}  // namespace quarvo::store
