#include "packages/exec_search.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "util/utf8.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;

// The names of a path, without roots, empty and "." parts; a root counts as a name of its own
// so that an absolute path never matches a relative one.
std::vector<std::string> path_names(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::string valid = util::lossy_utf8(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::optional<fs::path> find_executable(const fs::path& root, std::string_view name, size_t depth) {
  const std::string target = unicode_lower(name);
  std::vector<fs::path> current{root};
  for (size_t level = 0;; ++level) {
    std::vector<fs::path> next;
    for (const auto& folder : current) {
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      struct Item {
        std::string name;
        bool folder;
      };
      std::vector<Item> items;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // From the listing: a link is never a folder here, whatever it points to.
        const bool is_link = it->is_symlink(type_ec);
        const bool is_folder = !is_link && it->is_directory(type_ec);
        items.push_back({it->path().filename().string(), is_folder});
      }
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
      for (const auto& item : items) {
        if (item.folder) {
          next.push_back(folder / item.name);
        } else if (unicode_lower(item.name) == target) {
          return folder / item.name;
        }
      }
    }
    if (next.empty() || level == depth) return std::nullopt;
    current = std::move(next);
  }
}

std::string bin_file_name(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::string(text);
  // A drive ("C:") is no file name.
  const std::string_view last = parts.back();
  if (parts.size() == 1 && last.size() == 2 && last[1] == ':') return std::string(text);
  return util::lossy_utf8(last);
}

std::optional<std::string> relative_path_string(const fs::path& path, const fs::path& base) {
  const auto names = path_names(path);
  const auto base_names = path_names(base);
  if (base_names.size() > names.size()) return std::nullopt;
  if (!std::equal(base_names.begin(), base_names.end(), names.begin())) return std::nullopt;
  std::string out;
  for (size_t i = base_names.size(); i < names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += util::lossy_utf8(names[i]);
  }
  return out;
}

}  // namespace quarvo::packages
