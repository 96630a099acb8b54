// The extraction the installer runs, as a command for the benchmark scripts:
//   quarvo_extract zip|tar.gz ARCHIVE DESTINATION [STRIP]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "archive/extract.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s zip|tar.gz ARCHIVE DESTINATION [STRIP]\n", argv[0]);
    return 2;
  }
  const auto strip = static_cast<uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0);
  const bool zip = std::string_view(argv[1]) == "zip";
  const auto done = zip ? quarvo::archive::extract_zip(argv[2], argv[3], strip)
                        : quarvo::archive::extract_tar_gz(argv[2], argv[3], strip);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
