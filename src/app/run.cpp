#include "app/run.hpp"

#include <cstdio>

#include "app/setup.hpp"

namespace quarvo::app {

int run(int, char**) {
  if (auto ok = setup_data_root(); !ok) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 ok.error().c_str());
    return 101;
  }
  return 0;
}

}  // namespace quarvo::app
