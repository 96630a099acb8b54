#pragma once
// The application context the shell is built from: identity, the main window and the version.

#include <span>
#include <string>
#include <vector>

#include "app/assets.hpp"

namespace quarvo::app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quarvo";
  int width = 1280;
  int height = 820;
  int min_width = 1000;
  int min_height = 640;
  bool decorations = false;
  std::string background = "#1c1c1e";
};

struct AppContext {
  std::string identifier = "com.quarvo.app";
  std::string product_name = "Quarvo";
  std::string package_name = "quarvo";
  std::string description = "Isolated local dev environments";
  std::string version;  // major.minor.patch
  WindowConfig main_window;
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
