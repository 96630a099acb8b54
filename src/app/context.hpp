#pragma once
// The application context the shell is built from: identity, the main window and the version.

#include <string>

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
  std::string identifier = "dev.quarvo.app";
  std::string product_name = "Quarvo";
  std::string version;  // major.minor.patch
  WindowConfig main_window;
};

// Builds the context. Run on a thread with an 8 MiB stack.
AppContext generate_context();

// The application's version, "major.minor.patch".
const char* app_version();

}  // namespace quarvo::app
