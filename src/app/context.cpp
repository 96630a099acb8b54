#include "app/context.hpp"

#include <stdexcept>

namespace quarvo::app {

const char* app_version() { return QUARVO_VERSION; }

AppContext generate_context() {
  AppContext ctx;
  ctx.version = app_version();
  ctx.assets = embedded_assets();
  for (int size : {16, 24, 32, 48, 64, 256}) {
    const std::string key = "/icon-" + std::to_string(size) + ".png";
    for (const auto& icon : embedded_icons()) {
      if (icon.path != key) continue;
      auto png = brotli_decode({icon.data, icon.size});
      if (!png) throw std::runtime_error(png.error());
      ctx.icon_pngs.push_back(std::move(*png));
    }
  }
  if (ctx.icon_pngs.size() != 6) throw std::runtime_error("the application icon is incomplete");
  return ctx;
}

}  // namespace quarvo::app
