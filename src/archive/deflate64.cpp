/*
 * This decodes Deflate64 data block by block into a ring that serves both as match history and as
 * a queue of output not yet delivered. A read first hands out what waits in the ring; when nothing
 * waits, a state machine moves between block headers, stored bytes and coded symbols until about
 * 32 KiB is ready or the last block ends. Bits reach it through a small bit buffer, where fill
 * must have succeeded for a number of bits before take removes them. The counters written_ and
 * delivered_ only grow and are masked when they index the ring.
 */
#include "archive/deflate64.hpp"

#include <algorithm>
#include <cstring>

namespace quarvo::archive {
namespace {

constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 10;
// Output waiting can reach 32767 bytes before one more match of up to 65538 is added. With 65536
// bytes of history that makes 163841, which fits in 262144, so neither history in reach nor
// undelivered output is overwritten. The size must stay a power of two for the mask to work.
constexpr size_t kRingSize = size_t{1} << 18;  // 64 KiB history + one longest match + pending
constexpr size_t kRingMask = kRingSize - 1;
constexpr size_t kPendingTarget = 32768;       // decode until this much output waits

// Entry i belongs to symbol 257 + i, and the extra bits are added to the base: symbol 265 means 11
// plus one bit, so 11 or 12. The last entry is where Deflate64 differs from deflate: 3 plus 16
// bits reaches 65538.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last two entries are in use only in Deflate64. Code 31 gives 49153 plus up to 16383, so the
// farthest distance is 65536.
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

std::unexpected<std::string> corrupt() { return fail(std::string("corrupt deflate stream")); }

}  // namespace

// A canonical Huffman code: a table for codes of up to kFastBits bits, and the counts and
// symbols in code order for the longer ones.
struct Deflate64Stream::Huffman {
  std::array<uint16_t, kMaxBits + 1> count{};
  std::vector<uint16_t> symbols;
  std::array<uint32_t, 1u << kFastBits> fast{};  // symbol | length << 16; 0: not in the table

  // False for an over-subscribed code. An incomplete code is accepted; its missing codes fail
  // when they are met.
  bool build(std::span<const uint8_t> lengths) {
    count.fill(0);
    for (uint8_t len : lengths) ++count[len];
    count[0] = 0;
    // left counts the codes still free at each length: it doubles with each added bit and drops by
    // the codes used. Lengths 2, 1, 3, 3 leave 1, 1 and 0, a complete code, while three codes of
    // length 1 give -1 and are refused.
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    std::array<uint16_t, kMaxBits + 2> offs{};
    // offs[len] is the place of the first symbol of that length, so the next loop sorts symbols by
    // length and then by value. Lengths 2, 1, 3, 3 for symbols 0 to 3 give the order 1, 0, 2, 3.
    for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
    symbols.assign(lengths.size(), 0);
    for (size_t sym = 0; sym < lengths.size(); ++sym) {
      if (lengths[sym] != 0) symbols[offs[lengths[sym]]++] = static_cast<uint16_t>(sym);
    }
    fast.fill(0);
    // Codes are numbered in that order: add one per symbol and double at each new length, which
    // gives 0, 10, 110 and 111 for the example above.
    uint32_t code = 0;
    size_t index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned i = 0; i < count[len]; ++i, ++code, ++index) {
        // Codes are sent from their top bit, into a stream read from the low bit: reverse them.
        uint32_t reversed = 0;
        for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        // The bits above a short code belong to whatever follows it, so the entry is repeated for
        // all their values. Code 110 reversed is 3, and with steps of 8 it fills slots 3, 11, 19
        // and so on, 128 in all.
        for (uint32_t slot = reversed; slot < (1u << kFastBits); slot += 1u << len) {
          fast[slot] = symbols[index] | (len << 16);
        }
      }
      code <<= 1;
    }
    return true;
  }
};

Deflate64Stream::Deflate64Stream(Stream& input)
    : input_(input), ring_(kRingSize), lit_(std::make_unique<Huffman>()),
      dist_(std::make_unique<Huffman>()) {}

Deflate64Stream::~Deflate64Stream() = default;

// False means that the input ended or failed before enough bits came; bits already loaded stay
// usable. A failure of the input is kept in in_error_, so that read can report it instead of the
// corrupt-stream text the callers give.
bool Deflate64Stream::fill(unsigned bits) {
  while (bit_count_ < bits) {
    if (in_pos_ == in_len_) {
      if (in_end_) return false;
      auto n = input_.read(std::span<char>(in_buf_.data(), in_buf_.size()));
      if (!n) {
        in_error_ = std::move(n.error());
        in_end_ = true;
        return false;
      }
      if (*n == 0) {
        in_end_ = true;
        return false;
      }
      in_pos_ = 0;
      in_len_ = *n;
    }
    // New bytes go above the bits still waiting, so the next bit of the stream is always the
    // lowest one.
    bits_ |= static_cast<uint64_t>(static_cast<uint8_t>(in_buf_[in_pos_++])) << bit_count_;
    bit_count_ += 8;
  }
  return true;
}

// The caller must have made sure that this many bits are loaded, as bit_count_ would wrap
// otherwise. Taking 0 bits gives 0, which the codes without extra bits rely on.
uint32_t Deflate64Stream::take(unsigned bits) {
  const uint32_t v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << bits) - 1));
  bits_ >>= bits;
  bit_count_ -= bits;
  return v;
}

Result<unsigned> Deflate64Stream::decode(const Huffman& h) {
  // Near the end of the input fewer than kMaxBits bits may be left: fill what is there.
  fill(kMaxBits);
  const uint32_t peek = static_cast<uint32_t>(bits_ & ((1u << kFastBits) - 1));
  // Past the end of the input the missing upper bits read as 0 and could complete a code by
  // chance, so an entry counts only when its whole length is really loaded.
  if (const uint32_t e = h.fast[peek]; e != 0 && (e >> 16) <= bit_count_) {
    take(e >> 16);
    return e & 0xFFFFu;
  }
  int code = 0;
  int first = 0;
  int index = 0;
  // This walks the lengths bit by bit; first is the lowest code of the current length and index
  // the place of its symbol. In the example from build, bits 1, 1, 0 reach length 3 with code 6,
  // first 6 and index 2, so the result is symbols[2], which is 2.
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    if (len > bit_count_) return corrupt();
    code |= static_cast<int>((bits_ >> (len - 1)) & 1u);
    const int count = h.count[len];
    if (code - count < first) {
      take(len);
      return h.symbols[static_cast<size_t>(index + (code - first))];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return corrupt();
}

Status Deflate64Stream::read_dynamic_tables() {
  if (!fill(14)) return corrupt();
  const unsigned nlen = take(5) + 257;
  const unsigned ndist = take(5) + 1;
  const unsigned ncode = take(4) + 4;
  // Length codes 286 and 287 don't exist; all 32 distance codes do in Deflate64.
  if (nlen > 286) return corrupt();
  // Lengths that aren't sent stay 0, meaning unused. With ncode 4, only symbols 16, 17, 18 and 0
  // get one.
  std::array<uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < ncode; ++i) {
    if (!fill(3)) return corrupt();
    code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(take(3));
  }
  Huffman code_code;
  if (!code_code.build(code_lengths)) return corrupt();

  std::array<uint8_t, 286 + 32> lengths{};
  unsigned i = 0;
  // Literal and distance lengths form one sequence, so a repeat may run across the border between
  // them; they are split only when the two codes are built.
  while (i < nlen + ndist) {
    auto sym = decode(code_code);
    if (!sym) return fail(std::move(sym.error()));
    if (*sym < 16) {
      lengths[i++] = static_cast<uint8_t>(*sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    // Symbol 16 repeats the previous length 3 to 6 times, so it can't come first; 17 gives 3 to 10
    // zeros and 18 gives 11 to 138.
    if (*sym == 16) {
      if (i == 0) return corrupt();
      value = lengths[i - 1];
      if (!fill(2)) return corrupt();
      repeat = 3 + take(2);
    } else if (*sym == 17) {
      if (!fill(3)) return corrupt();
      repeat = 3 + take(3);
    } else {
      if (!fill(7)) return corrupt();
      repeat = 11 + take(7);
    }
    // Checking before the copy keeps the writes within the 318 entries of lengths.
    if (i + repeat > nlen + ndist) return corrupt();
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (lengths[256] == 0) return corrupt();  // no end-of-block code
  if (!lit_->build(std::span<const uint8_t>(lengths.data(), nlen))) return corrupt();
  if (!dist_->build(std::span<const uint8_t>(lengths.data() + nlen, ndist))) return corrupt();
  return {};
}

Status Deflate64Stream::next_block() {
  // The final flag is read at the start of a block but acted on here, once that block has been
  // decoded.
  if (last_block_) {
    state_ = State::Done;
    return {};
  }
  if (!fill(3)) return corrupt();
  last_block_ = take(1) != 0;
  switch (take(2)) {
    case 0: {
      // The buffer is loaded in whole bytes, so the remainder is what is left of the current byte:
      // with 13 bits loaded, 5 are dropped.
      take(bit_count_ % 8);  // to the byte boundary
      if (!fill(32)) return corrupt();
      const uint32_t len = take(16);
      const uint32_t nlen = take(16);
      // The length is followed by its complement: 5 must come with 0xFFFA.
      if ((len ^ 0xFFFFu) != nlen) return corrupt();
      stored_left_ = len;
      state_ = State::Stored;
      return {};
    }
    case 1: {
      // The fixed code gives lengths to all 288 symbols, though 286 and 287 stand for no length;
      // decode_some refuses them when they turn up.
      std::array<uint8_t, 288> lit{};
      std::fill(lit.begin(), lit.begin() + 144, 8);
      std::fill(lit.begin() + 144, lit.begin() + 256, 9);
      std::fill(lit.begin() + 256, lit.begin() + 280, 7);
      std::fill(lit.begin() + 280, lit.end(), 8);
      std::array<uint8_t, 32> dist{};
      dist.fill(5);
      lit_->build(lit);
      dist_->build(dist);
      state_ = State::Coded;
      return {};
    }
    case 2: {
      if (auto tables = read_dynamic_tables(); !tables) return tables;
      state_ = State::Coded;
      return {};
    }
    default: return corrupt();
  }
}

Status Deflate64Stream::decode_some() {
  // The limit is tested between steps, so one match may go past it. State and counters are
  // members, and a later call continues in the middle of a block.
  while (state_ != State::Done && written_ - delivered_ < kPendingTarget) {
    switch (state_) {
      case State::BlockHeader: {
        if (auto next = next_block(); !next) return next;
        break;
      }
      case State::Stored: {
        if (stored_left_ == 0) {
          state_ = State::BlockHeader;
          break;
        }
        // Whole bytes may still sit in the bit buffer; take those first.
        if (bit_count_ >= 8) {
          ring_[written_++ & kRingMask] = static_cast<uint8_t>(take(8));
          --stored_left_;
          break;
        }
        // fill gets a new buffer but moves its first byte into the bit buffer. The loop goes round
        // once more so that this byte is written before the bulk copy takes those after it.
        if (in_pos_ == in_len_ && !fill(8)) return corrupt();
        if (bit_count_ >= 8) break;
        const size_t n = std::min<size_t>({stored_left_, in_len_ - in_pos_,
                                           kPendingTarget - (written_ - delivered_)});
        for (size_t k = 0; k < n; ++k) ring_[(written_ + k) & kRingMask] = static_cast<uint8_t>(in_buf_[in_pos_ + k]);
        in_pos_ += n;
        written_ += n;
        stored_left_ -= static_cast<uint32_t>(n);
        break;
      }
      case State::Coded: {
        auto sym = decode(*lit_);
        if (!sym) return fail(std::move(sym.error()));
        if (*sym < 256) {
          ring_[written_++ & kRingMask] = static_cast<uint8_t>(*sym);
          break;
        }
        if (*sym == 256) {
          state_ = State::BlockHeader;
          break;
        }
        const unsigned li = *sym - 257;
        if (li >= 29) return corrupt();
        if (!fill(kLengthExtra[li])) return corrupt();
        const uint32_t length = kLengthBase[li] + take(kLengthExtra[li]);
        auto dsym = decode(*dist_);
        if (!dsym) return fail(std::move(dsym.error()));
        if (*dsym >= 32) return corrupt();
        if (!fill(kDistExtra[*dsym])) return corrupt();
        const uint32_t distance = kDistBase[*dsym] + take(kDistExtra[*dsym]);
        // A match can't reach back before the first byte of the output.
        if (distance > written_) return corrupt();
        // The copy goes byte by byte because a match may overlap its own output: distance 1 and
        // length 5 repeat the last byte five times, which a block copy wouldn't do.
        for (uint32_t k = 0; k < length; ++k, ++written_) {
          ring_[written_ & kRingMask] = ring_[(written_ - distance) & kRingMask];
        }
        break;
      }
      case State::Done: break;
    }
  }
  return {};
}

Result<size_t> Deflate64Stream::read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  if (written_ == delivered_) {
    if (auto more = decode_some(); !more) {
      // An input failure comes before the decoder's own message, which would blame the data for
      // it.
      if (!in_error_.empty()) return fail(in_error_);
      return fail(std::move(more.error()));
    }
  }
  size_t n = 0;
  while (n < out.size() && delivered_ < written_) {
    const size_t at = delivered_ & kRingMask;
    // Each run stops at the end of the ring, and the loop takes the rest from its start: at
    // position 262000 at most 144 bytes are copied first. After the last block nothing waits and n
    // stays 0, which marks the end.
    const size_t run = std::min<uint64_t>({out.size() - n, written_ - delivered_, kRingSize - at});
    std::memcpy(out.data() + n, ring_.data() + at, run);
    n += run;
    delivered_ += run;
  }
  return n;
}

}  // namespace quarvo::archive
