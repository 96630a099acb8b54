#include "archive/paths.hpp"

namespace quarvo::archive {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::vector<std::string>> stripped_names(std::string_view path, uint32_t n) {
  // A prefix can only stand first: a drive ("C:", with or without a root after it); a share or a
  // verbatim or device form all begin with two separators, and a single leading separator is a
  // root. Every one of them takes the path out of the destination.
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return std::nullopt;
  if (!path.empty() && is_separator(path[0])) return std::nullopt;

  std::vector<std::string> names;
  uint32_t dropped = 0;
  size_t begin = 0;
  while (begin < path.size()) {
    size_t end = begin;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (dropped < n) {
      ++dropped;
      continue;
    }
    names.emplace_back(part);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::string> strip_components(std::string_view path, uint32_t n) {
  auto names = stripped_names(path, n);
  if (!names) return std::nullopt;
  std::string out;
  for (const auto& name : *names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

}  // namespace quarvo::archive
