#include "archive/stream.hpp"

#include <algorithm>
#include <cstring>

namespace quarvo::archive {

Result<size_t> MemorySource::read_at(uint64_t offset, std::span<char> out) const {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

Result<size_t> MemoryStream::read(std::span<char> out) {
  const size_t n = std::min(out.size(), bytes_.size());
  std::memcpy(out.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

Result<size_t> RegionStream::read(std::span<char> out) {
  if (pos_ == len_) {
    if (left_ == 0 || out.empty()) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer_, left_));
    auto got = source_.read_at(offset_, std::span<char>(buffer_, want));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) {
      // The archive ends before the stretch does: the data is cut short.
      left_ = 0;
      return size_t{0};
    }
    offset_ += *got;
    left_ -= *got;
    pos_ = 0;
    len_ = *got;
  }
  const size_t n = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buffer_ + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> read_full(Stream& stream, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = stream.read(out.subspan(done));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace quarvo::archive
