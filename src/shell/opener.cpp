#include "shell/opener.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"

namespace quarvo::shell {

Status open_with_default_program(const std::string& target) {
  const auto opener = platform::find_program("xdg-open", platform::path_variable());
  if (!opener) {
    return fail(fmt::format("Couldn't open {}: there is no xdg-open to open it with.", target));
  }
  auto started = platform::spawn_detached({*opener, {target}, {}, std::nullopt});
  if (!started) return fail(fmt::format("Couldn't open {}: {}", target, started.error()));
  return {};
}

}  // namespace quarvo::shell
