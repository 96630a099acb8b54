#pragma once
// Decompressing streams over the codec libraries (zlib, libbz2, liblzma, libzstd) and our own
// Deflate64. Internal to the archive library.

#include <cstdint>
#include <memory>

#include "archive/stream.hpp"

namespace quarvo::archive {

// The decoder of a ZIP method over its compressed data. `uncompressed_size` is the size the
// directory gives (LZMA needs it when the data carries no end marker). None for a method that
// isn't decoded here.
std::unique_ptr<Stream> zip_method_decoder(uint16_t method, std::unique_ptr<Stream> compressed,
                                           uint64_t uncompressed_size);

// The first gzip member (RFC 1952) of the input, its CRC-32 and length checked at its end; the
// rest of the input is never read. "invalid gzip header" when it isn't gzip,
// "corrupt gzip stream does not have a matching checksum" when the trailer doesn't match.
std::unique_ptr<Stream> gzip_decoder(std::unique_ptr<Stream> compressed);

// Passes the data through and compares its CRC-32 with `expected` at the end ("Invalid
// checksum").
std::unique_ptr<Stream> crc_checked(std::unique_ptr<Stream> data, uint32_t expected);

}  // namespace quarvo::archive
