#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace quarvo::platform {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[quarvo] the system's random source failed: %s\n", util::last_os_error_text().c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string new_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  random_bytes(bytes);
  return util::uuid_v4_text(bytes);
}

}  // namespace quarvo::platform
