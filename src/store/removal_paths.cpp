#include "store/removal_paths.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.hpp"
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

}  // namespace quarvo::store
