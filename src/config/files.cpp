#include "config/files.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;

Status create_dir_or_error(const fs::path& dir) {
  // A data root moved away while the program runs is said as it is, and not made again.
  if (auto in_place = platform::check_locked_data_root(dir); !in_place) return in_place;
  if (auto made = platform::create_dirs(dir); !made) {
    if (auto in_place = platform::check_locked_data_root(dir); !in_place) return in_place;
    return fail(fmt::format("Cannot create {}: {}", util::path_text(dir), made.error()));
  }
  return {};
}

Status write_file_or_error(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    if (auto made = create_dir_or_error(path.parent_path()); !made) return made;
  }
  if (auto in_place = platform::check_locked_data_root(path); !in_place) return in_place;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int open_errno = errno;
  if (!out) return fail(fmt::format("Cannot write {}: {}", util::path_text(path), util::os_error_text(open_errno)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return fail(fmt::format("Cannot write {}: {}", util::path_text(path), util::last_os_error_text()));
  return {};
}

std::string to_forward_slashes(const fs::path& path) {
  std::string text = util::path_text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

Status check_conf_path(const fs::path& path) {
  const std::string text = util::path_text(path);
  if (!has_control_char(text)) return {};
  return fail(fmt::format(
      "The path {} holds a line break or another control character, so it can't be written into a "
      "server configuration file. Rename the folder and try again.",
      comment_safe(text)));
}

}  // namespace quarvo::config
