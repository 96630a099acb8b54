#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quarvo::platform {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                   pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return fail("Couldn't find the home folder of the current user.");
}

namespace {

// An XDG base-directory variable counts only when it holds an absolute path.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v);
  }
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_runtime_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') return std::filesystem::path(v);
  return std::nullopt;
}

}  // namespace quarvo::platform
