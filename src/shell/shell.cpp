#include "shell/shell.hpp"

#include <cstdio>

namespace quarvo::shell {

bool run_setup(const Handlers& handlers) {
  if (handlers.setup) {
    if (auto ok = handlers.setup(); !ok) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   ok.error().c_str());
      return false;
    }
  }
  if (handlers.on_run_event) handlers.on_run_event(RunEvent{RunEventKind::Ready, std::nullopt});
  return true;
}

void run_exit_events(const Handlers& handlers, int code) {
  if (!handlers.on_run_event) return;
  handlers.on_run_event(RunEvent{RunEventKind::ExitRequested, code});
  handlers.on_run_event(RunEvent{RunEventKind::Exit, code});
}

}  // namespace quarvo::shell
