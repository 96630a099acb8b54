#include "platform/sockets.hpp"

namespace quarvo::platform {

bool listeners_reuse_address() { return true; }

}  // namespace quarvo::platform
