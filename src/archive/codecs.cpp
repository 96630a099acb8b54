/*
 * Each decoder here is a pull stream that owns the compressed stream below it and asks it for more
 * only while its own output is empty. A read loops, feeding the codec from an 8 KiB input buffer,
 * until it has at least one byte, an error or the end of the compressed data. The codec keeps its
 * state between reads, and a done flag makes later reads return 0. Failures of the input stream
 * pass up unchanged, while codec failures become short fixed texts. The factories at the bottom
 * pick a decoder and hand it ownership, and a checksum stream can be put around any of them.
 */
#include "archive/codecs.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstring>

#include "archive/deflate64.hpp"

namespace quarvo::archive {
namespace {

// The compressed side of a decoder: an owned input read through a buffer of 8 KiB.
class Input {
 public:
  explicit Input(std::unique_ptr<Stream> in) : in_(std::move(in)) {}
  // The buffered bytes, refilled when empty; empty at the end of the input.
  Result<std::string_view> peek() {
    // A refill overwrites the buffer, so a view from an earlier peek is valid only until the
    // buffered bytes are used up and peek is called again. Once the input has returned 0 it isn't
    // read again.
    if (pos_ == len_ && !end_) {
      auto n = in_->read(std::span<char>(buf_.data(), buf_.size()));
      if (!n) return fail(std::move(n.error()));
      pos_ = 0;
      len_ = *n;
      if (*n == 0) end_ = true;
    }
    return std::string_view(buf_.data() + pos_, len_ - pos_);
  }
  // There is no range check: n must not exceed the size of the last peeked view, or len_ - pos_
  // would wrap round.
  void consume(size_t n) { pos_ += n; }
  Stream& stream() { return *in_; }

 private:
  std::unique_ptr<Stream> in_;
  std::array<char, 8192> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  bool end_ = false;
};

// Stored data needs no decoding, so reads go straight to the input without a buffer, and the size
// isn't compared with the directory here.
class StoredStream final : public Stream {
 public:
  explicit StoredStream(std::unique_ptr<Stream> in) : in_(std::move(in)) {}
  Result<size_t> read(std::span<char> out) override { return in_->read(out); }

 private:
  std::unique_ptr<Stream> in_;
};

// zlib: raw deflate (ZIP method 8) or a gzip member.
class ZlibStream final : public Stream {
 public:
  ZlibStream(std::unique_ptr<Stream> in, bool gzip) : in_(std::move(in)), gzip_(gzip) {
    // Zeroed allocator fields make zlib use its default allocator; inflateInit2 also reads next_in
    // and avail_in, so they must be set before it.
    std::memset(&z_, 0, sizeof z_);
    // The window argument picks the format: 15 + 16 expects a gzip header and trailer, while -15
    // means raw deflate with neither, both with a 32 KiB window. A constructor can't return a
    // failure, so ok_ keeps it for the first read and tells the destructor whether there is
    // anything to release.
    ok_ = inflateInit2(&z_, gzip ? 15 + 16 : -15) == Z_OK;
  }
  ~ZlibStream() override {
    if (ok_) inflateEnd(&z_);
  }

  Result<size_t> read(std::span<char> out) override {
    if (!ok_) return fail(std::string("out of memory"));
    if (done_ || out.empty()) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // avail_out still equal to the full size means nothing has been produced yet. One call may use
    // up a chunk without giving output, for instance while it reads a header, and returning 0 then
    // would look like the end of the data.
    while (z_.avail_out == out.size()) {
      auto chunk = in_.peek();
      if (!chunk) return fail(std::move(chunk.error()));
      if (chunk->empty()) return fail(damaged());  // the data ends inside the stream
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk->data()));
      z_.avail_in = static_cast<uInt>(chunk->size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Only what inflate took is consumed. When the output fills first, the rest of the chunk
      // stays buffered and the next read offers it again.
      in_.consume(chunk->size() - z_.avail_in);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // Z_BUF_ERROR only means that this call could make no progress, so the loop goes on with
      // more input; other codes end the read.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(error_text(rc));
    }
    return out.size() - z_.avail_out;
  }

 private:
  std::string damaged() const {
    if (!gzip_) return "corrupt deflate stream";
    // Nothing at all, or less than a whole header: not a gzip stream.
    if (z_.total_in < 10 && z_.total_out == 0) return "invalid gzip header";
    return "corrupt gzip stream: unexpected end of data";
  }
  std::string error_text(int rc) const {
    if (!gzip_) return "corrupt deflate stream";
    // zlib may leave msg null, and a string_view can't be built from a null pointer. The
    // comparisons below depend on zlib's exact wording, because Z_DATA_ERROR alone doesn't tell a
    // bad header from a bad trailer or bad data.
    const std::string_view msg = z_.msg != nullptr ? z_.msg : "";
    if (rc == Z_DATA_ERROR && (msg == "incorrect header check" || msg == "unknown compression method" ||
                               msg == "unknown header flags set" || msg == "header crc mismatch")) {
      return "invalid gzip header";
    }
    if (rc == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check")) {
      return "corrupt gzip stream does not have a matching checksum";
    }
    return "corrupt deflate stream";
  }

  Input in_;
  bool gzip_;
  z_stream z_;
  bool ok_ = false;
  bool done_ = false;
};

class Bzip2Stream final : public Stream {
 public:
  explicit Bzip2Stream(std::unique_ptr<Stream> in) : in_(std::move(in)) {
    std::memset(&bz_, 0, sizeof bz_);
    // The two zeros ask for no diagnostic output and for the faster algorithm, which uses more
    // memory than the small one.
    ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Stream() override {
    if (ok_) BZ2_bzDecompressEnd(&bz_);
  }
  Result<size_t> read(std::span<char> out) override {
    if (!ok_) return fail(std::string("out of memory"));
    if (done_ || out.empty()) return size_t{0};
    bz_.next_out = out.data();
    bz_.avail_out = static_cast<unsigned>(out.size());
    // This follows the same pattern as ZlibStream: loop until there is some output, and consume
    // only the bytes the library took.
    while (bz_.avail_out == out.size()) {
      auto chunk = in_.peek();
      if (!chunk) return fail(std::move(chunk.error()));
      if (chunk->empty()) return fail(std::string("corrupt bzip2 stream"));
      bz_.next_in = const_cast<char*>(chunk->data());
      bz_.avail_in = static_cast<unsigned>(chunk->size());
      const int rc = BZ2_bzDecompress(&bz_);
      in_.consume(chunk->size() - bz_.avail_in);
      // The first end-of-stream mark ends the entry; a second bzip2 stream behind it isn't
      // decoded.
      if (rc == BZ_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != BZ_OK) return fail(std::string("corrupt bzip2 stream"));
    }
    return out.size() - bz_.avail_out;
  }

 private:
  Input in_;
  bz_stream bz_;
  bool ok_ = false;
  bool done_ = false;
};

// liblzma: an .xz stream (ZIP method 95) or ZIP's LZMA (method 14): a 4-byte header (version,
// properties size), the 5 property bytes, then raw LZMA1 data with or without an end marker.
class LzmaStream final : public Stream {
 public:
  LzmaStream(std::unique_ptr<Stream> in, bool zip_lzma, uint64_t size)
      : in_(std::move(in)), zip_lzma_(zip_lzma), size_(size) {}
  ~LzmaStream() override {
    if (started_) lzma_end(&lz_);
  }
  Result<size_t> read(std::span<char> out) override {
    // Setup waits for the first read because the ZIP form must first read its header from the
    // input, which can fail, and only read can return that failure.
    if (!started_) {
      if (auto s = start(); !s) return fail(std::move(s.error()));
    }
    if (done_ || out.empty()) return size_t{0};
    lz_.next_out = reinterpret_cast<uint8_t*>(out.data());
    lz_.avail_out = out.size();
    while (lz_.avail_out == out.size()) {
      auto chunk = in_.peek();
      if (!chunk) return fail(std::move(chunk.error()));
      lz_.next_in = reinterpret_cast<const uint8_t*>(chunk->data());
      lz_.avail_in = chunk->size();
      // An empty chunk means that no more input will come. Unlike the other decoders, this one
      // still calls the codec then, with LZMA_FINISH, so that liblzma can finish what it already
      // holds.
      const lzma_ret rc = lzma_code(&lz_, chunk->empty() ? LZMA_FINISH : LZMA_RUN);
      in_.consume(chunk->size() - lz_.avail_in);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != LZMA_OK) return fail(error_text());
      if (chunk->empty()) return fail(error_text());
    }
    return out.size() - lz_.avail_out;
  }

 private:
  std::string error_text() const { return zip_lzma_ ? "corrupt lzma stream" : "corrupt xz stream"; }

  Status start() {
    started_ = true;
    if (!zip_lzma_) {
      // UINT64_MAX sets no memory limit, and flags of 0 decode a single .xz stream without going
      // on to concatenated ones.
      if (lzma_stream_decoder(&lz_, UINT64_MAX, 0) != LZMA_OK) {
        started_ = false;
        return fail(std::string("out of memory"));
      }
      return {};
    }
    std::array<char, 9> head{};
    auto got = read_full(in_stream(), head);
    if (!got) {
      started_ = false;
      return fail(std::move(got.error()));
    }
    // The properties size is little-endian in bytes 2 and 3: 05 00 gives 5 | 0 << 8 = 5, the only
    // size accepted. The version in bytes 0 and 1 is skipped.
    const auto props_size = static_cast<uint8_t>(head[2]) | (static_cast<uint8_t>(head[3]) << 8);
    if (*got != head.size() || props_size != 5) {
      started_ = false;
      return fail(error_text());
    }
    lzma_filter filters[2] = {};
    filters[0].id = LZMA_FILTER_LZMA1;
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(head.data() + 4), 5) !=
        LZMA_OK) {
      started_ = false;
      return fail(error_text());
    }
    // The size is known from the directory; an end marker may follow the data all the same.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // LZMA1EXT takes the same options as LZMA1 plus the uncompressed size, which raw LZMA1 data
    // doesn't carry. The size goes in as two halves: 0x100000005 becomes low 5 and high 1.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options->ext_size_low = static_cast<uint32_t>(size_);
    options->ext_size_high = static_cast<uint32_t>(size_ >> 32);
    // This id marks the end of the filter list, which liblzma would otherwise read past.
    filters[1].id = LZMA_VLI_UNKNOWN;
    const lzma_ret rc = lzma_raw_decoder(&lz_, filters);
    // lzma_properties_decode allocated the options with malloc, as no allocator was given. The
    // decoder doesn't need them after its setup, so they are freed whether it succeeded or not.
    free(filters[0].options);
    if (rc != LZMA_OK) {
      started_ = false;
      return fail(error_text());
    }
    return {};
  }

  // The header bytes are read through the same buffer as the data that follows.
  class InputAsStream final : public Stream {
   public:
    explicit InputAsStream(Input& in) : in_(in) {}
    Result<size_t> read(std::span<char> out) override {
      auto chunk = in_.peek();
      if (!chunk) return fail(std::move(chunk.error()));
      // At most the buffered bytes are given, so a read may be short; read_full gathers the 9
      // header bytes across refills.
      const size_t n = std::min(out.size(), chunk->size());
      std::memcpy(out.data(), chunk->data(), n);
      in_.consume(n);
      return n;
    }

   private:
    Input& in_;
  };
  InputAsStream& in_stream() { return in_as_stream_; }

  Input in_;
  // This holds a reference to in_, so it must stay declared after it, and the object must not be
  // copied or moved.
  InputAsStream in_as_stream_{in_};
  bool zip_lzma_;
  uint64_t size_;
  lzma_stream lz_ = LZMA_STREAM_INIT;
  bool started_ = false;
  bool done_ = false;
};

class ZstdStream final : public Stream {
 public:
  explicit ZstdStream(std::unique_ptr<Stream> in) : in_(std::move(in)), z_(ZSTD_createDStream()) {}
  ~ZstdStream() override { ZSTD_freeDStream(z_); }
  Result<size_t> read(std::span<char> out) override {
    if (z_ == nullptr) return fail(std::string("out of memory"));
    if (done_ || out.empty()) return size_t{0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos == 0) {
      auto chunk = in_.peek();
      if (!chunk) return fail(std::move(chunk.error()));
      if (chunk->empty()) return fail(std::string("corrupt zstd stream"));
      ZSTD_inBuffer i{chunk->data(), chunk->size(), 0};
      // The input and output descriptors are rebuilt for each call; the state of the frame lives
      // in z_. i.pos tells how much of the chunk was used, and o.pos how much output was written.
      const size_t rc = ZSTD_decompressStream(z_, &o, &i);
      in_.consume(i.pos);
      if (ZSTD_isError(rc)) return fail(std::string("corrupt zstd stream"));
      if (rc == 0) {
        // One frame is the whole entry.
        done_ = true;
        break;
      }
    }
    return o.pos;
  }

 private:
  Input in_;
  ZSTD_DStream* z_;
  bool done_ = false;
};

// Deflate64Stream only refers to its input, so this class keeps the input alive for it. in_ must
// stay declared before inflater_, so that it is built first and destroyed last.
class Deflate64Owner final : public Stream {
 public:
  explicit Deflate64Owner(std::unique_ptr<Stream> in) : in_(std::move(in)), inflater_(*in_) {}
  Result<size_t> read(std::span<char> out) override { return inflater_.read(out); }

 private:
  std::unique_ptr<Stream> in_;
  Deflate64Stream inflater_;
};

// The checksum is compared only when the input reports its end, so a caller must read until 0 to
// have it checked, and a mismatch is told only after all the data has been passed on.
class CrcStream final : public Stream {
 public:
  CrcStream(std::unique_ptr<Stream> in, uint32_t expected) : in_(std::move(in)), expected_(expected) {}
  Result<size_t> read(std::span<char> out) override {
    auto n = in_->read(out);
    if (!n) return n;
    if (*n == 0) {
      // A read into an empty span also gives 0 without being at the end, so it must not trigger
      // the comparison. Data of no bytes has the checksum 0, the starting value of crc_.
      if (!out.empty() && crc_ != expected_) return fail(std::string("Invalid checksum"));
      return n;
    }
    crc_ = static_cast<uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), *n));
    return n;
  }

 private:
  std::unique_ptr<Stream> in_;
  uint32_t expected_;
  uint32_t crc_ = 0;
};

}  // namespace

// The compressed stream is owned from the call on, so it is destroyed even when the method is
// unknown and the result is null. None of these decoders is given the entry's CRC-32; crc_checked
// compares it. Method 95 is handed the size too but doesn't use it, as .xz data marks its own end.
std::unique_ptr<Stream> zip_method_decoder(uint16_t method, std::unique_ptr<Stream> compressed,
                                           uint64_t uncompressed_size) {
  switch (method) {
    case 0: return std::make_unique<StoredStream>(std::move(compressed));
    case 8: return std::make_unique<ZlibStream>(std::move(compressed), false);
    case 9: return std::make_unique<Deflate64Owner>(std::move(compressed));
    case 12: return std::make_unique<Bzip2Stream>(std::move(compressed));
    case 14: return std::make_unique<LzmaStream>(std::move(compressed), true, uncompressed_size);
    case 93: return std::make_unique<ZstdStream>(std::move(compressed));
    case 95: return std::make_unique<LzmaStream>(std::move(compressed), false, uncompressed_size);
    default: return nullptr;
  }
}

std::unique_ptr<Stream> gzip_decoder(std::unique_ptr<Stream> compressed) {
  return std::make_unique<ZlibStream>(std::move(compressed), true);
}

std::unique_ptr<Stream> crc_checked(std::unique_ptr<Stream> data, uint32_t expected) {
  return std::make_unique<CrcStream>(std::move(data), expected);
}

}  // namespace quarvo::archive
