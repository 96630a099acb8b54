#include "app/commands.hpp"

namespace quarvo::app {

void bind_release_commands(ipc::CommandTable&) {}

}  // namespace quarvo::app
