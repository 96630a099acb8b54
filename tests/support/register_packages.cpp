// Registers Debian's own programs as installed packages of a data root, for tests that are not
// written in C++ (the end-to-end tests in Node):
//
//   quarvo_register_packages <data root> <catalog id>...
//
// Each id gets the package folder of links that debian_packages.hpp describes. Exits 2 on an id
// it doesn't know, before anything is written.
#include <cstdio>
#include <string>
#include <vector>

#include "debian_packages.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data root> <catalog id>...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::vector<std::pair<std::string, std::vector<quarvo::testing::PackageLink>>> packages;
  for (int i = 2; i < argc; ++i) {
    auto links = quarvo::testing::debian_links(argv[i]);
    if (links.empty()) {
      std::fprintf(stderr, "no Debian programs are known for the package %s\n", argv[i]);
      return 2;
    }
    packages.emplace_back(argv[i], std::move(links));
  }
  for (const auto& [id, links] : packages) quarvo::testing::register_package(root, id, links);
  return 0;
}
