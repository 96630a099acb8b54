#include "archive/tar_reader.hpp"

#include <algorithm>
#include <array>

namespace quarvo::archive {
namespace {

constexpr size_t kBlock = 512;
// A long name, link or pax header larger than this is taken for damage, not read into memory.
constexpr uint64_t kMaxMetaSize = 1u << 20;

std::string_view field(std::string_view block, size_t at, size_t len) { return block.substr(at, len); }

// A text field up to its first NUL.
std::string cstr(std::string_view f) { return std::string(f.substr(0, f.find('\0'))); }

bool all_zero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// A long name or link's data: its text up to the first NUL.
std::string trim_nul(std::string s) {
  s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
  return s;
}

struct Pax {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
  std::optional<uint64_t> size;
};

// pax records: "<length> <key>=<value>\n", the length counting the whole record.
Result<Pax> parse_pax(std::string_view data) {
  Pax pax;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return fail(std::string("malformed pax extension"));
    uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || len > data.size()) return fail(std::string("malformed pax extension"));
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return fail(std::string("malformed pax extension"));
    }
    const std::string_view record = data.substr(space + 1, len - space - 2);
    data.remove_prefix(len);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return fail(std::string("malformed pax extension"));
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      pax.path = std::string(value);
    } else if (key == "linkpath") {
      pax.link_path = std::string(value);
    } else if (key == "size") {
      uint64_t n = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok) pax.size = n;
    }
  }
  return pax;
}

}  // namespace

std::optional<uint64_t> tar_number(std::string_view f) {
  if (f.empty()) return std::nullopt;
  if ((static_cast<uint8_t>(f[0]) & 0x80) != 0) {
    uint64_t n = static_cast<uint8_t>(f[0]) & 0x7F;
    for (size_t i = 1; i < f.size(); ++i) {
      if (n > (UINT64_MAX >> 8)) return std::nullopt;
      n = (n << 8) | static_cast<uint8_t>(f[i]);
    }
    return n;
  }
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  size_t j = i;
  uint64_t n = 0;
  while (j < f.size() && f[j] >= '0' && f[j] <= '7') {
    if (n > (UINT64_MAX >> 3)) return std::nullopt;
    n = (n << 3) | static_cast<uint64_t>(f[j] - '0');
    ++j;
  }
  if (j == i) return std::nullopt;
  for (; j < f.size(); ++j) {
    if (f[j] != ' ' && f[j] != '\0') return std::nullopt;
  }
  return n;
}

bool tar_checksum_ok(std::string_view block) {
  const auto stored = tar_number(field(block, 148, 8));
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<uint8_t>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

Result<bool> TarReader::read_block(std::string& block) {
  block.resize(kBlock);
  auto n = read_full(input_, std::span<char>(block.data(), kBlock));
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return false;
  if (*n != kBlock) return fail(std::string("failed to read entire block"));
  return true;
}

Status TarReader::skip(uint64_t bytes) {
  std::array<char, 8192> sink;
  while (bytes > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, sink.size()));
    auto n = input_.read(std::span<char>(sink.data(), want));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(std::string("unexpected end of archive"));
    bytes -= *n;
  }
  return {};
}

Result<std::string> TarReader::read_member_data(uint64_t size) {
  if (size > kMaxMetaSize) return fail(std::string("extension header too large"));
  std::string data(static_cast<size_t>(size), '\0');
  auto n = read_full(input_, std::span<char>(data.data(), data.size()));
  if (!n) return fail(std::move(n.error()));
  if (*n != data.size()) return fail(std::string("unexpected end of archive"));
  if (auto s = skip((kBlock - size % kBlock) % kBlock); !s) return fail(std::move(s.error()));
  return data;
}

Result<size_t> TarReader::read_data(std::span<char> out) {
  if (data_left_ == 0) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), data_left_));
  auto n = input_.read(out.first(want));
  if (!n) return n;
  if (*n == 0) return fail(std::string("unexpected end of archive"));
  data_left_ -= *n;
  return n;
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (auto s = skip(data_left_ + padding_); !s) return fail(std::move(s.error()));
  data_left_ = 0;
  padding_ = 0;

  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<Pax> pax;
  std::string block;
  for (;;) {
    auto got = read_block(block);
    if (!got) return fail(std::move(got.error()));
    if (!*got || all_zero(block)) {
      if (long_name || long_link || pax) {
        return fail(std::string("members found describing a future member but no future member found"));
      }
      return std::optional<TarEntry>();
    }
    if (!tar_checksum_ok(block)) return fail(std::string("archive header checksum mismatch"));
    const auto size_field = tar_number(field(block, 124, 12));
    const char kind = block[156];
    if (kind == 'L' || kind == 'K' || kind == 'x') {
      if (!size_field) return fail(std::string("numeric field was not a number: size"));
      auto data = read_member_data(*size_field);
      if (!data) return fail(std::move(data.error()));
      if (kind == 'L') {
        if (long_name) return fail(std::string("two long name entries describing the same member"));
        long_name = trim_nul(std::move(*data));
      } else if (kind == 'K') {
        if (long_link) return fail(std::string("two long name entries describing the same member"));
        long_link = trim_nul(std::move(*data));
      } else {
        if (pax) return fail(std::string("two pax extensions entries describing the same member"));
        auto parsed = parse_pax(*data);
        if (!parsed) return fail(std::move(parsed.error()));
        pax = std::move(*parsed);
      }
      continue;
    }

    TarEntry e;
    e.kind = kind;
    e.header_block = block;
    e.ustar = field(block, 257, 6) == std::string_view("ustar\0", 6) && field(block, 263, 2) == "00";
    const std::string name = cstr(field(block, 0, 100));
    if (e.ustar) {
      const std::string prefix = cstr(field(block, 345, 155));
      e.header_path = prefix.empty() ? name : prefix + "/" + name;
    } else {
      e.header_path = name;
    }
    e.path = long_name ? *long_name : (pax && pax->path) ? *pax->path : e.header_path;
    const std::string link = cstr(field(block, 157, 100));
    if (long_link) {
      e.link_name = *long_link;
    } else if (pax && pax->link_path) {
      e.link_name = *pax->link_path;
    } else if (!link.empty()) {
      e.link_name = link;
    }
    if (const auto mode = tar_number(field(block, 100, 8))) e.mode = static_cast<uint32_t>(*mode & 07777);
    if (const auto mtime = tar_number(field(block, 136, 12))) {
      e.mtime = static_cast<int64_t>(std::min<uint64_t>(*mtime, INT64_MAX));
    }
    if (pax && pax->size) {
      e.size = *pax->size;
    } else if (size_field) {
      e.size = *size_field;
    } else {
      return fail(std::string("numeric field was not a number: size"));
    }

    if (kind == 'S') {
      // Old GNU sparse: four map slots in the header, more in extension blocks after it.
      const auto real = tar_number(field(block, 483, 12));
      if (!real) return fail(std::string("numeric field was not a number: realsize"));
      e.real_size = *real;
      const auto add_slots = [&e](std::string_view area, size_t count) -> Status {
        for (size_t i = 0; i < count; ++i) {
          const std::string_view slot = area.substr(i * 24, 24);
          if (slot[0] == '\0') break;
          const auto offset = tar_number(slot.substr(0, 12));
          const auto length = tar_number(slot.substr(12, 12));
          if (!offset || !length) return fail(std::string("malformed sparse header"));
          e.sparse.emplace_back(*offset, *length);
        }
        return {};
      };
      if (auto s = add_slots(field(block, 386, 96), 4); !s) return fail(std::move(s.error()));
      bool extended = block[482] != '\0';
      std::string ext;
      while (extended) {
        auto more = read_block(ext);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return fail(std::string("unexpected end of archive"));
        if (auto s = add_slots(field(ext, 0, 504), 21); !s) return fail(std::move(s.error()));
        extended = ext[504] != '\0';
        if (e.sparse.size() > 1'000'000) return fail(std::string("malformed sparse header"));
      }
      uint64_t total = 0;
      uint64_t end = 0;
      for (const auto& [offset, length] : e.sparse) {
        if (offset < end || length > e.real_size || offset > e.real_size - length) {
          return fail(std::string("malformed sparse header"));
        }
        end = offset + length;
        total += length;
      }
      if (total != e.size) return fail(std::string("malformed sparse header"));
    }

    // Whatever its kind, a member's data occupies `size` bytes and the padding to a whole block.
    data_left_ = e.size;
    padding_ = (kBlock - e.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(e));
  }
}

}  // namespace quarvo::archive
