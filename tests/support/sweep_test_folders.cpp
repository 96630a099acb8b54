// Removes the temporary folders that test processes which are gone left behind (killed by
// ctest's time limit, crashed): ctest runs it before the suite and after it (test_folders.hpp).
#include <cstdio>
#include <filesystem>

#include "test_folders.hpp"

int main() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  for (const auto& folder : quarvo::testing::sweep_left_test_folders(base)) {
    std::printf("removed %s, left by a test process that is gone\n", folder.c_str());
  }
  return 0;
}
