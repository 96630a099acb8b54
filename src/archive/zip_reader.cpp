/*
 * Reads a ZIP archive from a random-access Source in two phases. read_zip_directory searches the
 * tail of the file for the end record, follows the ZIP64 records when a locator stands before it,
 * and turns the central directory into ZipEntry values whose offsets already allow for bytes in
 * front of the archive. open_zip_entry then takes one such entry and stacks three streams: the raw
 * region, the method's decoder and the CRC check. No state is kept between calls, so an entry has
 * to be opened on the source its directory came from.
 */
#include "archive/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "archive/codecs.hpp"
#include "util/utf8.hpp"

namespace quarvo::archive {
namespace {

constexpr uint32_t kEocdSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EocdSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEocdSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EocdSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kUnixHost = 3;

std::unexpected<std::string> invalid(std::string_view detail) {
  return fail("invalid Zip archive: " + std::string(detail));
}
std::unexpected<std::string> unsupported(std::string_view detail) {
  return fail("unsupported Zip archive: " + std::string(detail));
}

// ZIP numbers are little-endian. The casts to uint8_t matter because char may be signed: a byte
// such as 0xFF would otherwise sign-extend and set the upper bits. No bounds are checked here, so
// the caller must know that the bytes exist.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}
uint64_t u64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(u32(b, at)) | (static_cast<uint64_t>(u32(b, at + 4)) << 32);
}

// Reads exactly `n` bytes at `offset`; a short read is damage, a failed one an i/o error.
Result<std::string> read_exact(const Source& source, uint64_t offset, size_t n, std::string_view what) {
  std::string out(n, '\0');
  auto got = source.read_at(offset, std::span<char>(out.data(), n));
  if (!got) return fail("i/o error: " + got.error());
  if (*got != n) return invalid(what);
  return out;
}

// The code points of bytes 0x80 to 0xFF in code page 437.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes up to three bytes, which covers code points below 0x10000 and so the whole CP437 table.
// For example 0x00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The first three values are what the archive states, while cd_end is where a record was really
// found. The difference between the two is what reveals data put in front of the archive.
struct EndRecord {
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  uint64_t cd_end = 0;  // where the directory must end: the first end record's position
};

// The end of central directory record: the last signature from which a whole record with its
// comment fits in the file.
Result<EndRecord> find_end_record(const Source& source) {
  const uint64_t size = source.size();
  if (size < kEocdSize) return invalid("Could not find EOCD");
  // The comment length is a 16-bit field, so the record starts at most 22 + 65535 = 65557 bytes
  // before the end of the file.
  const uint64_t tail_len = std::min<uint64_t>(size, kEocdSize + 0xFFFF);
  auto tail = read_exact(source, size - tail_len, static_cast<size_t>(tail_len), "Could not find EOCD");
  if (!tail) return fail(std::move(tail.error()));
  const std::string_view t = *tail;
  std::optional<size_t> at;
  // Starts at the last position where 22 bytes still fit and goes down to 0. With a tail of
  // exactly 22 bytes the counter starts at 1 and the body runs once, with i = 0.
  for (size_t i = t.size() - kEocdSize + 1; i-- > 0;) {
    if (u32(t, i) != kEocdSignature) continue;
    // The signature can also turn up by chance inside a comment, so a match counts only if its own
    // comment length stays within the tail. Bytes after the comment are allowed.
    if (i + kEocdSize + u16(t, i + 20) <= t.size()) {
      at = i;
      break;
    }
  }
  if (!at) return invalid("Could not find EOCD");
  const uint64_t eocd_pos = size - tail_len + *at;
  const std::string_view e = t.substr(*at, kEocdSize);
  const uint16_t disk = u16(e, 4);
  const uint16_t cd_disk = u16(e, 6);
  // Offsets 8 and 10 hold the entry count on this disk and in the whole archive; they differ only
  // when the directory is split over disks.
  if (disk != 0 || cd_disk != 0 || u16(e, 8) != u16(e, 10)) {
    return invalid("Multi-disk ZIP files are not supported");
  }
  EndRecord end;
  end.entries = u16(e, 10);
  end.cd_size = u32(e, 12);
  end.cd_offset = u32(e, 16);
  end.cd_end = eocd_pos;

  // ZIP64: a locator just before the record points at the ZIP64 end record.
  if (eocd_pos >= kZip64LocatorSize) {
    auto loc = read_exact(source, eocd_pos - kZip64LocatorSize, kZip64LocatorSize, "Invalid ZIP64 locator");
    if (!loc) return fail(std::move(loc.error()));
    if (u32(*loc, 0) == kZip64LocatorSignature) {
      if (u32(*loc, 4) != 0 || u32(*loc, 16) > 1) return invalid("Multi-disk ZIP files are not supported");
      const uint64_t z64_stated = u64(*loc, 8);
      const uint64_t locator_pos = eocd_pos - kZip64LocatorSize;
      // Keeps the subtraction in the fallback below from wrapping around.
      if (locator_pos < kZip64EocdSize) return invalid("Invalid ZIP64 end of central directory");
      // The record stands just before the locator (its stated offset may be shifted by data
      // put in front of the archive).
      uint64_t z64_pos = z64_stated;
      auto rec = read_exact(source, z64_pos, kZip64EocdSize, "Invalid ZIP64 end of central directory");
      // The stated offset is tried first. If no record can be read there, or the signature is
      // absent, the 56 bytes right before the locator are tried, and only a failure there is
      // reported.
      if (!rec || u32(*rec, 0) != kZip64EocdSignature) {
        z64_pos = locator_pos - kZip64EocdSize;
        rec = read_exact(source, z64_pos, kZip64EocdSize, "Invalid ZIP64 end of central directory");
        if (!rec) return fail(std::move(rec.error()));
        if (u32(*rec, 0) != kZip64EocdSignature) return invalid("Invalid ZIP64 end of central directory");
      }
      const std::string_view r = *rec;
      if (u32(r, 16) != 0 || u32(r, 20) != 0 || u64(r, 24) != u64(r, 32)) {
        return invalid("Multi-disk ZIP files are not supported");
      }
      end.entries = u64(r, 32);
      end.cd_size = u64(r, 40);
      end.cd_offset = u64(r, 48);
      // With ZIP64 the directory is followed by this record and not by the classic one, so the end
      // has to move here or the shift computed from it would be too large.
      end.cd_end = z64_pos;
    }
  }
  return end;
}

// Overwrites values of an entry that is already filled from its fixed header. The three flags say
// which 32-bit fields were all ones. Problems are left in error, which stays empty on success; the
// caller must check it before using the entry.
void apply_extra_fields(std::string_view extra, std::string_view raw_name, ZipEntry& entry,
                        bool size_max, bool csize_max, bool offset_max, std::string& error) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const uint16_t id = u16(extra, at);
    const uint16_t len = u16(extra, at + 2);
    at += 4;
    if (at + len > extra.size()) break;  // a cut-off field is ignored, as other readers do
    const std::string_view field = extra.substr(at, len);
    at += len;
    if (id == 0x0001) {
      // ZIP64: the 64-bit values of the fields whose 32-bit value is all ones, in this order.
      size_t p = 0;
      // Takes the next 8 bytes, moving p only on success. Values that aren't needed have no slot:
      // if just the compressed size and the offset are all ones, bytes 0 to 7 are the compressed
      // size and 8 to 15 the offset.
      const auto next = [&](uint64_t& value) {
        if (p + 8 > field.size()) {
          error = "Invalid ZIP64 extra field";
          return;
        }
        value = u64(field, p);
        p += 8;
      };
      if (size_max) next(entry.uncompressed_size);
      if (csize_max) next(entry.compressed_size);
      if (offset_max) next(entry.header_offset);
    } else if (id == 0x7075) {
      // Info-ZIP Unicode Path: version 1, the CRC-32 of the raw name, the UTF-8 name.
      if (field.size() < 5 || static_cast<uint8_t>(field[0]) != 1) continue;
      // The checksum ties the field to the name as stored. If a tool renamed the entry and left
      // the old field in place, the CRC no longer matches. It must therefore run over the raw
      // bytes, not the decoded name.
      const uint32_t crc = static_cast<uint32_t>(
          ::crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
      if (crc != u32(field, 1)) {
        error = "CRC32 checksum failed on Unicode extra field";
        return;
      }
      entry.name = util::lossy_utf8(field.substr(5));
    } else if (id == 0x9901) {
      // WinZip AES: vendor version, "AE", strength, then the method inside the encryption.
      if (field.size() < 7) continue;
      entry.aes = true;
      // The header's method only marks the entry as encrypted, so it is replaced by the real one.
      // The aes flag keeps the fact, and open_zip_entry refuses the entry by it.
      entry.method = u16(field, 5);
    }
  }
}

}  // namespace

// The high byte of made_by names the host system, and Unix hosts keep the mode in the upper 16
// bits of the attributes: 0x81A40000 gives 0x81A4, which is octal 100644. A zero mode counts as
// not stored.
std::optional<uint32_t> ZipEntry::unix_mode() const {
  if ((made_by >> 8) != kUnixHost) return std::nullopt;
  const uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

bool ZipEntry::is_unix_symlink() const {
  const auto mode = unix_mode();
  // 0170000 masks the file type bits, so 0120777 gives 0120000, a symlink, whatever its
  // permissions.
  return mode && (*mode & 0170000) == 0120000;
}

bool zip_method_supported(uint16_t method) {
  switch (method) {
    case 0: case 8: case 9: case 12: case 14: case 93: case 95: return true;
    default: return false;
  }
}

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The table starts at byte 0x80, so 0x82 reads index 2, the code point 0x00E9.
      append_utf8(out, kCp437High[c - 0x80]);
    }
  }
  return out;
}

Result<std::vector<ZipEntry>> read_zip_directory(const Source& source) {
  auto end = find_end_record(source);
  if (!end) return fail(std::move(end.error()));
  // Bytes put in front of the archive (a self-extracting stub) shift every stated offset.
  if (end->cd_offset > end->cd_end || end->cd_size > end->cd_end - end->cd_offset) {
    return invalid("Invalid central directory size or offset");
  }
  // The distance between where the directory should end and where it does. With cd_end 1500,
  // offset 1000 and size 300 the shift is 200, and the directory is read at 1200. The check above
  // keeps the subtraction from going below zero.
  const uint64_t shift = end->cd_end - end->cd_offset - end->cd_size;
  // Each entry takes at least 46 bytes, so a 100-byte directory can hold no more than 2. This
  // bounds the reserve below by the real size of the directory, whatever count is stated.
  if (end->entries > end->cd_size / kCentralSize) {
    return invalid("Invalid central directory size or offset");
  }
  auto dir = read_exact(source, end->cd_offset + shift, static_cast<size_t>(end->cd_size),
                        "Invalid central directory size or offset");
  if (!dir) return fail(std::move(dir.error()));
  const std::string_view d = *dir;

  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(end->entries));
  size_t at = 0;
  for (uint64_t i = 0; i < end->entries; ++i) {
    if (at + kCentralSize > d.size() || u32(d, at) != kCentralSignature) {
      return invalid("Invalid Central Directory header");
    }
    const std::string_view h = d.substr(at, kCentralSize);
    const size_t name_len = u16(h, 28);
    const size_t extra_len = u16(h, 30);
    const size_t comment_len = u16(h, 32);
    if (at + kCentralSize + name_len + extra_len + comment_len > d.size()) {
      return invalid("Invalid Central Directory header");
    }
    // 0xFFFF is accepted because ZIP64 uses it as the mark of a value held elsewhere.
    if (u16(h, 34) != 0 && u16(h, 34) != 0xFFFF) return invalid("Multi-disk ZIP files are not supported");
    ZipEntry e;
    e.made_by = u16(h, 4);
    e.flags = u16(h, 8);
    e.method = u16(h, 10);
    e.crc32 = u32(h, 16);
    e.compressed_size = u32(h, 20);
    e.uncompressed_size = u32(h, 24);
    e.external_attributes = u32(h, 38);
    e.header_offset = u32(h, 42);
    const std::string_view raw_name = d.substr(at + kCentralSize, name_len);
    const std::string_view extra = d.substr(at + kCentralSize + name_len, extra_len);
    // Has to come before the extra fields are applied, since a Unicode Path field replaces this
    // name.
    e.name = (e.flags & 0x0800) != 0 ? util::lossy_utf8(raw_name) : cp437_to_utf8(raw_name);
    std::string error;
    apply_extra_fields(extra, raw_name, e, u32(h, 24) == 0xFFFFFFFF, u32(h, 20) == 0xFFFFFFFF,
                       u32(h, 42) == 0xFFFFFFFF, error);
    if (!error.empty()) return invalid(error);
    // A ZIP64 offset can be any 64-bit value, so the sum is checked before it is made.
    if (e.header_offset > UINT64_MAX - shift) return invalid("Invalid local header offset");
    e.header_offset += shift;
    entries.push_back(std::move(e));
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return entries;
}

Result<std::unique_ptr<Stream>> open_zip_entry(const Source& source, const ZipEntry& entry) {
  if (entry.encrypted()) return unsupported("Password required to decrypt file");
  auto local = read_exact(source, entry.header_offset, kLocalSize, "Invalid local file header");
  if (!local) return fail(std::move(local.error()));
  if (u32(*local, 0) != kLocalSignature) return invalid("Invalid local file header");
  if (entry.aes || !zip_method_supported(entry.method)) {
    return unsupported("Compression method not supported");
  }
  // The local header's own name and extra lengths are used because they may differ from those in
  // the central directory.
  const uint64_t data_start = entry.header_offset + kLocalSize + u16(*local, 26) + u16(*local, 28);
  // Comparing with the space left, instead of adding the size to data_start, can't overflow for a
  // huge compressed_size.
  if (data_start > source.size() || entry.compressed_size > source.size() - data_start) {
    return invalid("Entry data runs past the end of the archive");
  }
  // Each stream takes ownership of the one before it. The CRC check is outermost because the
  // directory's CRC-32 covers the decompressed bytes.
  auto raw = std::make_unique<RegionStream>(source, data_start, entry.compressed_size);
  auto decoded = zip_method_decoder(entry.method, std::move(raw), entry.uncompressed_size);
  return crc_checked(std::move(decoded), entry.crc32);
}

}  // namespace quarvo::archive
