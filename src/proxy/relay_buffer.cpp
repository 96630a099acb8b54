#include "proxy/relay_buffer.hpp"

#include <cstring>

namespace quarvo::proxy {

char* ByteBuffer::prepare(size_t n) {
  if (capacity_ - end_ >= n) return data_.get() + end_;
  const size_t live = size();
  if (capacity_ - live >= n) {
    // Enough room once the live bytes (a head or a chunk line cut short, never much) move to
    // the front.
    std::memmove(data_.get(), data_.get() + start_, live);
  } else {
    size_t grown = capacity_ == 0 ? n : capacity_;
    while (grown < live + n) grown *= 2;
    std::unique_ptr<char[]> next(new char[grown]);  // uninitialised: reads write before anything reads
    if (live > 0) std::memcpy(next.get(), data_.get() + start_, live);
    data_ = std::move(next);
    capacity_ = grown;
  }
  start_ = 0;
  end_ = live;
  return data_.get() + end_;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

void ByteBuffer::shrink_when_empty(size_t keep) {
  if (!empty() || capacity_ <= keep) return;
  data_.reset();
  capacity_ = 0;
  start_ = end_ = 0;
}

}  // namespace quarvo::proxy
