#pragma once
// What the proxy needs of the shared tools: the port of a tool's web interface, starting the tool
// when it isn't running. The shared tools install their implementation when the application is
// assembled; until then every tool answers that it isn't available, and its host name gets the
// tool's "can't start" page.

#include <cstdint>
#include <string>

#include "proxy/routing.hpp"
#include "proxy/stream.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::proxy {

class ToolStarter {
 public:
  virtual ~ToolStarter() = default;
  // Starts the tool unless it runs already (concurrent callers share one start) and answers the
  // port of its web interface, or the sentence that says why it can't run. The proxy runs it on a
  // strand of the shared runtime, never on a connection thread: a start blocks here and there.
  virtual runtime::Task<Result<uint16_t>> start_tool(SharedTool tool) = 0;
  // The Authorization value the proxy sends with every request it forwards to the tool, in place
  // of any the client sent: Mailpit's login, phpMyAdmin's server's secret of its current start;
  // empty for none.
  virtual std::string upstream_authorization(SharedTool tool) {
    (void)tool;
    return {};
  }
};

// Whether the program at the other end of the client's connection runs as the user Quarvo runs
// as (the kernel's answer: platform::loopback_peer_is_own_user). Only such a client gets a shared
// tool: the proxy logs into the tool itself, so a request of another local user's must not pass
// (it gets the tool's 403 page instead). An answer the system can't give counts as another user.
bool client_is_own_user(const tcp::socket& client);

// The installed starter (the one that answers "not available" while none is installed).
ToolStarter& tool_starter();
// Installs a starter (nullptr: back to none). The starter must live until the process ends.
void set_tool_starter(ToolStarter* starter);

}  // namespace quarvo::proxy
