#include "shell/tray_icon.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"

namespace quarvo::shell {

std::string tray_icon_file_name() { return fmt::format("quarvo-{}-tray-icon.png", platform::current_pid()); }

Result<std::filesystem::path> write_tray_icon(std::string_view png, const std::optional<std::filesystem::path>& runtime_dir,
                                              const std::filesystem::path& data_root) {
  const std::string name = tray_icon_file_name();
  std::string reasons;
  if (runtime_dir) {
    const Status written = platform::write_private_file_in(*runtime_dir, name, png);
    if (written) return *runtime_dir / name;
    reasons = written.error() + " ";
  }
  const Status written = platform::write_private_file_in(data_root, name, png);
  if (written) return data_root / name;
  return fail(fmt::format("The tray icon couldn't be written: {}{}", reasons, written.error()));
}

}  // namespace quarvo::shell
