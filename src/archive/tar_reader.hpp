#pragma once
// The tar reader: ustar, GNU (long names and links, old-style sparse members) and pax extended
// headers, over a decoded byte stream. Internal to the archive library; the fuzz target and the
// tests reach it here.
//
// GNU long-name and long-link records and pax extended headers are joined to the member that
// follows them and never come out as entries of their own; a pax global header does. The stream
// ends at the first all-zero header block (or at the end of the input on a block boundary).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/stream.hpp"

namespace quarvo::archive {

struct TarEntry {
  char kind = '0';         // the typeflag byte
  std::string path;        // long name, pax "path", ustar prefix/name, or the name field
  std::string header_path; // what the member's own header fields hold (never a long name)
  std::optional<std::string> link_name;  // none when no link name is given anywhere
  std::optional<uint32_t> mode;          // none when the field doesn't read as a number
  std::optional<int64_t> mtime;
  uint64_t size = 0;       // bytes of data in the archive
  bool ustar = false;      // a POSIX ustar header (magic "ustar\0", version "00")
  std::string header_block;  // the 512 bytes of the member's own header

  // GNU sparse members (typeflag S): the data blocks in order and the file's full size.
  std::vector<std::pair<uint64_t, uint64_t>> sparse;  // (offset, length)
  uint64_t real_size = 0;
};

class TarReader {
 public:
  explicit TarReader(Stream& input) : input_(input) {}

  // The next member, or none at the end of the archive. Unread data of the previous member is
  // passed over first.
  Result<std::optional<TarEntry>> next();
  // The current member's data, in pieces; 0 at its end.
  Result<size_t> read_data(std::span<char> out);

 private:
  Result<bool> read_block(std::string& block);  // false: the input ended before the block
  Status skip(uint64_t bytes);
  Result<std::string> read_member_data(uint64_t size);

  Stream& input_;
  uint64_t data_left_ = 0;
  uint64_t padding_ = 0;
};

// Parsing of one header's numeric field: octal text, or base-256 when the first byte has its
// top bit set. None when it isn't a number.
std::optional<uint64_t> tar_number(std::string_view field);

// True when the block's stored checksum matches its bytes.
bool tar_checksum_ok(std::string_view block);

}  // namespace quarvo::archive
