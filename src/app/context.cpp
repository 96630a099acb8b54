#include "app/context.hpp"

namespace quarvo::app {

const char* app_version() { return QUARVO_VERSION; }

AppContext generate_context() {
  AppContext ctx;
  ctx.version = app_version();
  return ctx;
}

}  // namespace quarvo::app
