#pragma once
// The one interface between the core and the desktop: the event loop, the window, the tray, event
// delivery, the invoke bridge, dialogs, the opener and the per-user data folder. The GTK shell,
// the headless (stdio) shell and the tests' FakeShell implement it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/data_root.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarvo::shell {

// The most a request from the page (or a line of the headless mode) may hold: 16 MiB. A larger
// one is refused with a sentence, and never held whole.
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

// Carries exactly one answer of an invoke back to the page. Safe to call from any thread. A
// shell's responder that is dropped without having answered answers "The command ended without
// an answer.".
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string text) = 0;
};

// A raw byte body, as the page can send instead of JSON.
struct RawBody {
  std::string bytes;
};

struct InvokeMessage {
  std::string command;
  std::variant<json::Value, RawBody> payload;
  std::shared_ptr<Responder> responder;
};

enum class WindowEventKind { CloseRequested, Other };

struct WindowEvent {
  std::string label;  // the window's label ("main")
  WindowEventKind kind = WindowEventKind::Other;
  bool close_vetoed = false;  // set by the handler to keep the window open
};

enum class RunEventKind { Ready, ExitRequested, Exit, Other };

struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  std::optional<int> exit_code;  // for ExitRequested: the code asked for, none for a last-window close
};

enum class TrayClick { LeftUp, LeftDown, RightUp, RightDown, DoubleClick, Enter, Move, Leave };

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(TrayClick)> on_icon_event;          // UI thread
  std::function<void(const std::string& id)> on_menu_event;  // UI thread
};

// How the one window looks.
struct WindowOptions {
  std::string label = "main";
  std::string title = "Quarvo";
  int width = 1280;
  int height = 820;
  int min_width = 1000;
  int min_height = 640;
  bool decorations = false;
  std::string background = "#1c1c1e";
};

// A file of the page's own origin, as the shell serves it.
struct AssetResponse {
  std::string bytes;
  std::string content_type;
};
// Answers a request path of the page's origin, or the error text the request fails with.
using AssetServer = std::function<Result<AssetResponse>(std::string_view path)>;

// What the program hands the shell before the loop runs.
struct Handlers {
  // The command table: false when no command has the name (the shell then rejects the call with
  // "Command {} not found").
  std::function<bool(InvokeMessage)> invoke;
  // Runs once on the UI thread when the loop is ready, after the window "main" exists.
  std::function<Status()> setup;
  std::function<void(WindowEvent&)> on_window_event;
  std::function<void(const RunEvent&)> on_run_event;
};

// The steps every shell takes around its loop, the same for all of them.
// Once the window exists: the set-up hook, then the ready event. False (after the line "Failed to
// setup app: error encountered during setup hook: {}" on standard error) when the hook failed;
// the shell then ends with 101.
bool run_setup(const Handlers& handlers);
// After the loop: the exit request, then the exit.
void run_exit_events(const Handlers& handlers, int code);

class Shell : public core::AppHandle {
 public:
  ~Shell() override = default;

  // Runs the event loop on the calling (main) thread until the application exits; returns the
  // exit code. Failures before the loop runs are reported by the shell and give 101.
  virtual int run(Handlers handlers) = 0;
  // Asks the loop to exit with the code; false when the request can't be delivered.
  virtual bool request_exit(int code) = 0;
  // Runs `fn` on the UI thread (soon, in order). Safe from any thread.
  virtual void post_to_ui(std::function<void()> fn) = 0;

  // Windows, by label. Each request answers success or an error text.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;

  // The tray icon; the shell keeps it until the application ends.
  virtual Status create_tray(TrayConfig config) = 0;
  // False when the desktop has no tray host to show the icon in.
  virtual bool has_tray_host() = 0;

  // The folder dialog: called on a blocking-pool thread, it shows the dialog (on the UI thread)
  // and waits for the user. The chosen folder, none on cancel, or an error when no dialog can be
  // shown.
  virtual Result<std::optional<std::filesystem::path>> pick_folder_blocking() = 0;

  // The opener: a URL in the default browser, a path with its default program (a folder in the
  // file manager).
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;

  // The per-user application-data folder.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
};

}  // namespace quarvo::shell
