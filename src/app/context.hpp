#pragma once
// The application context the shell is built from: identity, the main window and the version.

#include <span>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "shell/shell.hpp"

namespace quarvo::app {


struct AppContext {
  std::string identifier = "com.quarvo.app";
  std::string product_name = "Quarvo";
  std::string package_name = "quarvo";
  std::string description = "Isolated local dev environments";
  std::string version;  // major.minor.patch
  shell::WindowOptions main_window;
  // The page's own origin serves these files; the window and tray show this icon (PNG, smallest
  // first: 16, 24, 32, 48, 64 and 256 pixels).
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> icon_pngs;
};

// Builds the context. Run on a thread with an 8 MiB stack.
AppContext generate_context();

// The application's version, "major.minor.patch".
const char* app_version();

}  // namespace quarvo::app
