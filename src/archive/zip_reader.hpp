#pragma once
// The ZIP reader: the end records (ZIP64 included), the central directory, and each entry's
// decompressed data. Internal to the archive library; the fuzz target and the tests reach it
// here.
//
// Entries are taken from the central directory alone: sizes and CRC-32 come from there, so
// entries written with data descriptors (sizes after the data) read like any other. A local
// header is read only for the length of its name and extra field, to find where the data begins.
//
// Error texts are the extraction's own: "invalid Zip archive: <detail>" for damaged structure,
// "unsupported Zip archive: <detail>" for what this reader refuses, "i/o error: <system text>"
// for a failed read of the headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/stream.hpp"

namespace quarvo::archive {

struct ZipEntry {
  std::string name;  // decoded: UTF-8 (flag bit 11), CP437, or the Unicode Path extra field
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;  // for a WinZip AES entry, the method inside the encryption
  bool aes = false;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t header_offset = 0;  // of the local header, from the start of the file
  uint32_t external_attributes = 0;

  bool is_dir() const { return name.ends_with('/') || name.ends_with('\\'); }
  bool encrypted() const { return (flags & 1u) != 0; }
  // The Unix permission bits of an entry made by a Unix archiver, when it stored any.
  std::optional<uint32_t> unix_mode() const;
  bool is_unix_symlink() const;
};

// Finds the end of central directory record from the end of the source, follows the ZIP64
// records, refuses multi-disk archives and reads every central-directory entry in order.
Result<std::vector<ZipEntry>> read_zip_directory(const Source& source);

// Opens an entry for reading, in this order of checks: encryption, the local header, the
// method. The stream gives the decompressed data and fails with "Invalid checksum" at its end
// when the CRC-32 differs from the directory's.
Result<std::unique_ptr<Stream>> open_zip_entry(const Source& source, const ZipEntry& entry);

// The methods this reader decodes: 0 stored, 8 deflate, 9 deflate64, 12 bzip2, 14 LZMA,
// 93 Zstandard, 95 XZ.
bool zip_method_supported(uint16_t method);

// Code page 437, the names of entries without the UTF-8 flag, as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace quarvo::archive
