#include "app/setup.hpp"

#include "app/data_root.hpp"
#include "platform/files.hpp"
#include "platform/user_dirs.hpp"

namespace quarvo::app {

Result<std::filesystem::path> default_data_root() {
  auto base = platform::user_data_dir();
  if (!base) return base;
  return *base / "quarvo";
}

Status setup_data_root() {
  auto root = default_data_root();
  if (!root) return fail(root.error());
  if (auto made = platform::create_dirs(*root); !made) return made;
  set_data_root(*root);
  return {};
}

}  // namespace quarvo::app
