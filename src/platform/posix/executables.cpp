#include "platform/executables.hpp"

#include "util/utf8.hpp"

namespace quarvo::platform {

std::string executable_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".exe";
  if (name.size() <= kSuffix.size()) return std::string(name);
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (!util::ascii_iequals(name.substr(stem.size()), kSuffix)) return std::string(name);
  // "bin/.exe" names no program file: keep it.
  if (stem.back() == '/' || stem.back() == '\\') return std::string(name);
  return std::string(stem);
}

EditorFiles vscode_files() { return {"code", "code", true}; }

}  // namespace quarvo::platform

namespace quarvo::platform {

std::optional<std::string> php_extension_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".so";
  if (file_name.size() <= kSuffix.size()) return std::nullopt;
  if (util::ascii_lower(file_name.substr(file_name.size() - kSuffix.size())) != kSuffix) return std::nullopt;
  return std::string(file_name.substr(0, file_name.size() - kSuffix.size()));
}

}  // namespace quarvo::platform
