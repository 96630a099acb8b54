#pragma once
// Byte streams between the archive readers and their decoders. Internal to the archive library.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::archive {

// A stream read from the front. `read` fills at most `out.size()` bytes and answers how many;
// 0 only at the end. Errors are the final texts of the extraction.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> read(std::span<char> out) = 0;
};

// Random access to a whole archive (a file, or bytes in memory for the fuzz target).
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end.
  virtual Result<size_t> read_at(uint64_t offset, std::span<char> out) const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<size_t> read_at(uint64_t offset, std::span<char> out) const override;

 private:
  std::string_view bytes_;
};

class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<char> out) override;

 private:
  std::string_view bytes_;
};

// A stretch of a source read from the front through a buffer of 8 KiB.
class RegionStream final : public Stream {
 public:
  RegionStream(const Source& source, uint64_t offset, uint64_t length)
      : source_(source), offset_(offset), left_(length) {}
  Result<size_t> read(std::span<char> out) override;

 private:
  const Source& source_;
  uint64_t offset_;
  uint64_t left_;
  char buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Reads until `out` is full or the stream ends; answers how many bytes were read.
Result<size_t> read_full(Stream& stream, std::span<char> out);

}  // namespace quarvo::archive
