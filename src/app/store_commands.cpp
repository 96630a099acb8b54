#include "app/commands.hpp"

namespace quarvo::app {

void bind_store_commands(ipc::CommandTable&) {}

}  // namespace quarvo::app
