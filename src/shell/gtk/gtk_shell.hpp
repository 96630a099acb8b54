#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one frameless window hosting the page, served from
// the application's own scheme, the invoke bridge and events, the tray icon, dialogs and the
// opener.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quarvo::shell {

struct GtkShellOptions {
  WindowOptions window;
  AssetServer assets;
  std::vector<std::string> icon_pngs;  // the window icon at several sizes, PNG bytes
  // The folder of WebKit's own files (local storage, HSTS, media keys, caches); empty: WebKit's
  // default places.
  std::filesystem::path web_data_dir;
  // Lets WebKitWebDriver drive the window (tests only).
  bool automation = false;
};

// Fails when there is no display to show a window on.
Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

// Shows a start that can't go on: a dialog titled `title` with the sentence, and waits until the
// user has closed it. For the moments before any shell exists (the data root can't be used). False
// when there is no display to show it on.
bool show_start_failure(const std::string& title, const std::string& sentence);

}  // namespace quarvo::shell
