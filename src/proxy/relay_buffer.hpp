#pragma once
// The buffers the proxy relays bytes through. A connection reads in pieces whose size follows
// what it moves: small pieces for heads and small answers, and, once a read fills a whole piece
// (a large body is on its way), pieces that double up to kLargePiece, so that a large body moves
// in few large reads and writes instead of many small ones (each read and write costs a system
// call and a turn of the event loop, whatever its size). A read that leaves a piece mostly empty
// takes the size back to small, and the buffer gives its large memory back once it is empty, so
// an idle connection holds little.
//
// Pure: no I/O here. Not thread-safe: a buffer belongs to one connection, on its strand.

#include <cstddef>
#include <memory>
#include <string_view>

namespace quarvo::proxy {

// A large body moves in pieces of up to 1 MiB: with 256 KiB pieces the writes to a client that
// reads as fast as it can still met a full socket every 64 KiB, and every such write cost a turn
// of the event loop (nginx, with its 8 x 256 KiB buffers, reads 2 MiB at once).
inline constexpr size_t kSmallPiece = 16 * 1024;
inline constexpr size_t kLargePiece = 1024 * 1024;
// What a connection's buffers keep once a large body is through.
inline constexpr size_t kIdleBuffer = 2 * kSmallPiece;

// The size of the next read of one stream.
class PieceSize {
 public:
  size_t next() const { return size_; }
  // A read of `size()` bytes brought `n`.
  void took(size_t n) {
    if (n >= size_) {
      if (size_ < kLargePiece) size_ *= 2;
    } else if (n < kSmallPiece / 2) {
      size_ = kSmallPiece;
    }
  }
  bool large() const { return size_ > kSmallPiece; }

 private:
  size_t size_ = kSmallPiece;
};

// Bytes read and not yet passed on: appended at the end (prepare, then commit what a read
// brought), taken from the front (consume). No byte is initialised before a read writes it, and
// the live bytes move only when the free room at the end is too small for the next read.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view initial) { append(initial); }

  std::string_view view() const { return std::string_view(data_.get() + start_, end_ - start_); }
  size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  size_t capacity() const { return capacity_; }

  void consume(size_t n) {
    start_ += n < size() ? n : size();
    if (start_ == end_) start_ = end_ = 0;
  }

  // Room for `n` more bytes at the end, valid until the next call that changes the buffer;
  // `commit` keeps the first `used` of them.
  char* prepare(size_t n);
  void commit(size_t used) { end_ += used; }

  void append(std::string_view bytes);

  // Gives back memory above `keep` bytes when nothing is held (after a large body).
  void shrink_when_empty(size_t keep);

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace quarvo::proxy
