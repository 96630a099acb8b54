// Fuzz target for the archive readers: the ZIP end records and central directory with each
// entry's decoder, tar headers (GNU, pax, sparse maps) over plain and gzip-compressed input, and
// the Deflate64 inflater. The first byte chooses the reader; the rest is its input. Nothing is
// written to disk: what is fuzzed is the reading of outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/codecs.hpp"
#include "archive/deflate64.hpp"
#include "archive/tar_reader.hpp"
#include "archive/zip_reader.hpp"

namespace {

using namespace quarvo::archive;

// Reads a stream to its end or its first error, at most `limit` bytes.
void drain(Stream& s, size_t limit = 1 << 22) {
  char buf[4096];
  size_t total = 0;
  while (total < limit) {
    auto n = s.read(buf);
    if (!n || *n == 0) return;
    if (*n > sizeof buf) std::abort();
    total += *n;
  }
}

void zip(std::string_view bytes) {
  MemorySource source(bytes);
  auto entries = read_zip_directory(source);
  if (!entries) return;
  int opened = 0;
  for (const auto& e : *entries) {
    if (++opened > 64) break;
    auto data = open_zip_entry(source, e);
    if (data) drain(**data, 1 << 20);
  }
}

void tar(Stream& input) {
  TarReader reader(input);
  for (int i = 0; i < 256; ++i) {
    auto next = reader.next();
    if (!next || !*next) return;
    const TarEntry& e = **next;
    uint64_t end = 0;
    for (const auto& [offset, length] : e.sparse) {
      if (offset < end || offset + length > e.real_size) std::abort();  // the reader checks the map
      end = offset + length;
    }
    char buf[4096];
    for (;;) {
      auto n = reader.read_data(buf);
      if (!n || *n == 0) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: zip(bytes); break;
    case 1: {
      MemoryStream in(bytes);
      tar(in);
      break;
    }
    case 2: {
      MemoryStream in(bytes);
      Deflate64Stream inflater(in);
      drain(inflater);
      break;
    }
    default: {
      auto gz = gzip_decoder(std::make_unique<MemoryStream>(bytes));
      tar(*gz);
    }
  }
  return 0;
}
