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

std::vector<std::string> executable_file_names(std::string_view name) {
  std::string file = executable_file_name(name);
  const size_t slash = file.find_last_of("/\\");
  const std::string_view base = slash == std::string::npos ? std::string_view(file) : std::string_view(file).substr(slash + 1);
  if (base == "httpd") {
    std::string debian = file.substr(0, file.size() - base.size()) + "apache2";
    return {std::move(debian), std::move(file)};
  }
  return {std::move(file)};
}

EditorFiles vscode_files() { return {"code", "code", true}; }

ShellTitles shell_titles() { return {"Bash", "Shell"}; }

}  // namespace quarvo::platform

namespace quarvo::platform {

std::optional<std::string> php_extension_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".so";
  if (file_name.size() <= kSuffix.size()) return std::nullopt;
  if (util::ascii_lower(file_name.substr(file_name.size() - kSuffix.size())) != kSuffix) return std::nullopt;
  return std::string(file_name.substr(0, file_name.size() - kSuffix.size()));
}

}  // namespace quarvo::platform

namespace quarvo::platform {

bool vc_runtime_missing() { return false; }

}  // namespace quarvo::platform
