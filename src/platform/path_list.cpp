#include "platform/path_list.hpp"

namespace quarvo::platform {

std::vector<std::string> split_path_list(std::string_view text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (separator != ';') {
    size_t start = 0;
    for (;;) {
      const size_t end = text.find(separator, start);
      out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }
  // Windows: quotes group, and are dropped.
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  out.push_back(std::move(current));
  return out;
}

Result<std::string> join_path_list(const std::vector<std::string>& folders, char separator) {
  std::string out;
  bool first = true;
  for (const auto& folder : folders) {
    std::string part = folder;
    if (separator == ';') {
      if (folder.find('"') != std::string::npos) return fail("path segment contains `\"`");
      if (folder.find(';') != std::string::npos) part = "\"" + folder + "\"";
    } else if (folder.find(separator) != std::string::npos) {
      continue;
    }
    if (!first) out.push_back(separator);
    out += part;
    first = false;
  }
  return out;
}

}  // namespace quarvo::platform
