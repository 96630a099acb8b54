#include "app/run.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/assembly.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "ipc/command_table.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#ifdef QUARVO_HAS_GTK
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace quarvo::app {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
// The exit status of a start that can't assemble the program or set it up.
constexpr int kStartFailed = 101;

// What the command line asks for. Nothing of it needs a display: --help, --version and an
// unknown argument are answered before the shell is built.
struct CommandLine {
  bool headless = false;
  bool automation = false;  // lets WebKitWebDriver drive the window, for the end-to-end tests
  bool help = false;
  bool version = false;
  std::optional<std::string> unknown;  // the first argument that is none of the options
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ipc-stdio") {
      line.headless = true;
    } else if (arg == "--automation") {
      line.automation = true;
    } else if (arg == "--help") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (!line.unknown) {
      line.unknown = std::string(arg);
    }
  }
  return line;
}

std::string usage_text() {
  std::string data = "the \"quarvo\" folder of the per-user application-data folder";
  if (auto base = platform::user_data_dir()) data = data_root_in(*base).string();
  return fmt::format(
      "Quarvo {} sets up and runs local web-development environments: projects with their own\n"
      "services, ports and <name>.localhost addresses.\n"
      "\n"
      "Usage: quarvo [--ipc-stdio | --automation | --help | --version]\n"
      "\n"
      "Without an option Quarvo opens its window.\n"
      "  --ipc-stdio   run without a window: one JSON request a line on standard input\n"
      "                ({{\"id\":1,\"cmd\":\"envs_list\",\"args\":{{}}}}), one answer or event a line on\n"
      "                standard output\n"
      "  --automation  let WebKitWebDriver drive the window (for end-to-end tests)\n"
      "  --help        show this text\n"
      "  --version     show the version\n"
      "\n"
      "Its data lives in {}: settings, environments, installed packages and the services' data.\n",
      app_version(), data);
}

Result<std::unique_ptr<shell::Shell>> build_shell(bool headless, bool automation, const AppContext& ctx) {
  if (headless) {
    return std::unique_ptr<shell::Shell>(std::make_unique<shell::HeadlessShell>(stdin, stdout));
  }
#ifdef QUARVO_HAS_GTK
  shell::GtkShellOptions options;
  options.window = ctx.main_window;
  options.assets = [assets = ctx.assets](std::string_view path) -> Result<shell::AssetResponse> {
    auto served = lookup_asset(assets, path);
    if (!served) return fail(served.error());
    return shell::AssetResponse{std::move(served->bytes), std::move(served->content_type)};
  };
  options.icon_pngs = ctx.icon_pngs;
  // WebKit's own files (local storage, HSTS, media keys, caches) in a folder of their own, not
  // among Quarvo's files in the data root.
  if (auto base = platform::user_data_dir()) options.web_data_dir = data_root_in(*base) / "webview";
  options.automation = automation;
  return shell::make_gtk_shell(std::move(options));
#else
  (void)automation;
  (void)ctx;
  return fail("this build has no window (start Quarvo with --ipc-stdio)");
#endif
}

// A start that can't go on before any shell exists: the sentence on standard error and, for a
// window start, in a dialog as well, since a start from the desktop has no standard error anyone
// reads.
void report_start_failure(bool headless, const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  std::fflush(stderr);
  if (headless) return;
#ifdef QUARVO_HAS_GTK
  (void)shell::show_start_failure("Quarvo", sentence);
#endif
}

// One Quarvo per data root: the lock is taken before anything of the data root is read or put
// right. Answers the exit code when another program holds it (a window program asks that one to
// show its window and ends with 0, a headless one says who holds it and ends with 1) or when the
// data root can't be made, locked or written (one sentence that names it and says why, and 101,
// the status of every start that can't be set up; nothing is left of the attempt), or the data root of this run (empty when the per-user folder
// can't be found: the set-up step then says why).
struct DataRootClaim {
  std::optional<int> exit_code;
  std::filesystem::path root;
};

DataRootClaim claim_data_root(bool headless) {
  auto base = platform::user_data_dir();
  if (!base) return {};
  const auto root = data_root_in(*base);
  const bool existed = platform::path_exists(root);
  const auto refuse = [&](const std::string& why) {
    if (!existed) {
      std::error_code ignored;
      std::filesystem::remove(root, ignored);  // only the empty folder this start made
    }
    report_start_failure(headless, fmt::format("Quarvo can't start because it can't write to its data folder {}: {}.",
                                               root.string(), why));
    return DataRootClaim{kStartFailed, {}};
  };
  // For the user alone from its first moment (the set-up step narrows an older, wider one).
  if (auto made = platform::create_private_dir(root, false); !made) return refuse(made.error());
  auto locked = platform::lock_data_root(root);
  if (!locked) return refuse(locked.error());
  if (!*locked) return {std::nullopt, root};
  const auto& holder = **locked;
  if (headless) {
    const std::string who = holder.pid ? " (process " + std::to_string(*holder.pid) + ")" : std::string();
    std::fprintf(stderr, "Another Quarvo%s is already running on the data root %s.\n", who.c_str(),
                 root.string().c_str());
    return {1, {}};
  }
  if (auto asked = platform::ask_holder_to_show(root, std::chrono::seconds(5)); !asked) {
    std::fprintf(stderr, "[quarvo] couldn't bring the running Quarvo's window forward: %s\n", asked.error().c_str());
  }
  return {0, {}};
}

}  // namespace

int run(int argc, char** argv) {
  const CommandLine line = read_command_line(argc, argv);
  if (line.unknown) {
    std::fprintf(stderr, "Unknown option \"%s\": quarvo --help lists the options.\n", line.unknown->c_str());
    return 2;
  }
  if (line.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("Quarvo %s\n", app_version());
    return 0;
  }
  // Before any thread: everything the program starts carries a mark from here on (its own, or
  // that of a tree), so that what comes to it without one is known to have left a tree.
  platform::mark_own_environment();
  platform::init_process_management();

  const DataRootClaim claim = claim_data_root(line.headless);
  if (claim.exit_code) {
    std::fflush(nullptr);
    return *claim.exit_code;
  }

  std::optional<AppContext> context;
  std::string context_error = "unknown error";
  auto started = platform::run_on_thread_with_stack(kContextStack, [&] {
    try {
      context = generate_context();
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
    return kStartFailed;
  }
  if (!context) {
    std::fprintf(stderr, "The generated application context failed during its creation: %s\n",
                 context_error.c_str());
    return kStartFailed;
  }

  auto built = build_shell(line.headless, line.automation, *context);
  if (!built) {
    std::fprintf(stderr, "error while building Quarvo: %s\n", built.error().c_str());
    return kStartFailed;
  }
  // The shell and the table live until the process ends: events and answers may reach them from
  // any thread up to the last moment.
  shell::Shell& shell = *built->release();
  install_subsystems();
  auto* table = new ipc::CommandTable(running_tasks());
  bind_commands(*table, shell);
  // A logout, Ctrl+C or a closed terminal quits as the tray's Quit does (a second one at once).
  platform::set_quit_signal_handler([&shell] { shell.post_to_ui([&shell] { quit_sequence(shell); }); });
  // A second start on this data root asks for the window.
  if (!claim.root.empty()) {
    auto serving = platform::serve_show_requests(claim.root, [&shell] {
      shell.post_to_ui([&shell] { show_main_window(shell); });
    });
    if (!serving) std::fprintf(stderr, "[quarvo] a second start can't reach this one: %s\n", serving.error().c_str());
  }

  shell::Handlers handlers;
  handlers.invoke = [table](shell::InvokeMessage m) { return table->invoke(std::move(m)); };
  handlers.setup = [&shell] { return setup_app(shell); };
  handlers.on_window_event = [&shell](shell::WindowEvent& e) { on_window_event(shell, e); };
  handlers.on_run_event = [&shell](const shell::RunEvent& e) { on_run_event(shell, e); };
  return shell.run(std::move(handlers));
}

}  // namespace quarvo::app
