#pragma once
// An inflater for Deflate64 ("enhanced deflate", ZIP method 9), which neither zlib nor the usual
// archive libraries decode: Deflate with a 64 KiB window, distance codes 30 and 31 (14 extra
// bits, up to 65536 back) and length code 285 carrying 16 extra bits (lengths 3 to 65538).
//
// It streams: compressed bytes are pulled from the input as needed and the output is handed out
// in pieces; it holds the 64 KiB history and at most one pending stretch of output. Damaged data
// (a bad block type, an impossible code, a distance before the start, input that ends early)
// fails with "corrupt deflate stream". Bytes after the final block are left unread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/stream.hpp"

namespace quarvo::archive {

class Deflate64Stream final : public Stream {
 public:
  explicit Deflate64Stream(Stream& input);
  ~Deflate64Stream() override;
  Result<size_t> read(std::span<char> out) override;

  struct Huffman;

 private:
  enum class State { BlockHeader, Stored, Coded, Done };

  bool fill(unsigned bits);  // false: the input ended (or failed) before `bits` were there
  uint32_t take(unsigned bits);
  Status next_block();
  Status decode_some();
  Status read_dynamic_tables();
  Result<unsigned> decode(const Huffman& h);

  Stream& input_;
  std::array<char, 8192> in_buf_{};
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
  bool in_end_ = false;
  std::string in_error_;
  uint64_t bits_ = 0;
  unsigned bit_count_ = 0;

  std::vector<uint8_t> ring_;  // history and pending output
  uint64_t written_ = 0;       // bytes decoded so far
  uint64_t delivered_ = 0;     // bytes handed out so far

  State state_ = State::BlockHeader;
  bool last_block_ = false;
  uint32_t stored_left_ = 0;
  std::unique_ptr<Huffman> lit_;
  std::unique_ptr<Huffman> dist_;
};

}  // namespace quarvo::archive
