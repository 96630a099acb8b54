#include "test_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

namespace quarvo::testing {
namespace {

constexpr std::string_view kPrefix = "quarvo-test-";

// The start mark of a process: field 22 of its stat line (after the name in parentheses, which
// may hold spaces); none when the process is gone or a zombie.
std::optional<unsigned long long> start_mark(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The fields after the name, from field 3 (the state) on.
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(line).substr(close + 1);
  for (size_t at = rest.find_first_not_of(' '); at != std::string_view::npos; at = rest.find_first_not_of(' ', at)) {
    const size_t end = std::min(rest.find(' ', at), rest.size());
    fields.push_back(rest.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  unsigned long long mark = 0;
  const std::string_view text = fields[19];  // field 22
  if (std::from_chars(text.data(), text.data() + text.size(), mark).ec != std::errc()) return std::nullopt;
  return mark;
}

// The pid and start mark a folder's name gives (quarvo-test-<pid>.<mark>-...); none for another form.
std::optional<std::pair<long, unsigned long long>> owner_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  long pid = 0;
  unsigned long long mark = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (r.ec != std::errc() || r.ptr == name.data() + name.size() || *r.ptr != '.' || pid <= 0) return std::nullopt;
  const char* at = r.ptr + 1;
  r = std::from_chars(at, name.data() + name.size(), mark);
  if (r.ec != std::errc() || r.ptr == at || r.ptr == name.data() + name.size() || *r.ptr != '-') return std::nullopt;
  return std::pair{pid, mark};
}

}  // namespace

std::string test_folder_prefix() {
  const long pid = ::getpid();
  return std::string(kPrefix) + std::to_string(pid) + "." + std::to_string(start_mark(pid).value_or(0)) + "-";
}

void remove_test_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Write access first, for tests that made folders read-only.
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(folder, ec);
}

std::vector<std::filesystem::path> sweep_left_test_folders(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto owner = owner_of(it->path().filename().native());
    if (!owner || it->is_symlink(ec) || !it->is_directory(ec)) continue;
    if (start_mark(owner->first) == owner->second) continue;  // its process still runs
    remove_test_folder(it->path());
    if (!std::filesystem::exists(it->path(), ec)) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace quarvo::testing
