#include "proxy/response_framing.hpp"

#include <algorithm>

namespace quarvo::proxy {
namespace {

enum class StatusLine { NeedMore, Http, NotHttp };

// Whether the bytes begin, after any empty lines (which RFC 9112 lets a client pass over), as an
// HTTP/1.x status line does: "HTTP/1.", a digit, a space, three digits, then a space or the CR of
// its end.
StatusLine status_line(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == '\r') {
    if (i + 1 == bytes.size()) return StatusLine::NeedMore;
    if (bytes[i + 1] != '\n') return StatusLine::NotHttp;
    i += 2;
  }
  const std::string_view line = bytes.substr(i);
  constexpr std::string_view kPattern = "HTTP/1.d ddd_";  // d: a digit; _: a space or CR
  for (size_t k = 0; k < kPattern.size(); ++k) {
    if (k == line.size()) return StatusLine::NeedMore;
    const char c = line[k];
    const char want = kPattern[k];
    const bool fits = want == 'd' ? (c >= '0' && c <= '9') : want == '_' ? (c == ' ' || c == '\r') : c == want;
    if (!fits) return StatusLine::NotHttp;
  }
  return StatusLine::Http;
}

}  // namespace

void ResponseFraming::request_sent(const RewrittenHead& request) {
  if (!watching()) {
    if (request.upgrade) upgrade_ = Upgrade::Refused;
    return;
  }
  sent_.push_back({request.head_method, request.connect_method, request.upgrade});
  if (request.upgrade) upgrade_ = Upgrade::Waiting;
}

void ResponseFraming::observe(std::string_view bytes) {
  if (refused()) refused_bytes_ += bytes.size();
  if (!watching()) return;
  if (carry_.empty()) {
    const size_t taken = advance(bytes);
    carry_.assign(bytes.substr(std::min(taken, bytes.size())));
  } else {
    carry_.append(bytes);
    const size_t taken = advance(carry_);
    carry_.erase(0, taken);
  }
  if (!watching()) {
    carry_.clear();
    sent_.clear();
  }
}

size_t ResponseFraming::advance(std::string_view bytes) {
  size_t at = 0;
  while (watching()) {
    const std::string_view rest = bytes.substr(at);
    switch (state_) {
      case State::Head: {
        if (rest.empty()) return at;
        // Bytes nobody asked for can't be an answer: an upstream that sends them (a body with
        // the answer to a HEAD) can't be followed any more, and they go nowhere.
        if (sent_.empty()) {
          stray_ = true;
          refused_bytes_ = rest.size();
          stop();
          break;
        }
        if (!status_read_) {
          const StatusLine start = status_line(rest);
          if (start == StatusLine::NeedMore) return at;
          if (start == StatusLine::NotHttp) {
            not_http_ = true;
            refused_bytes_ = rest.size();
            stop();
            break;
          }
          status_read_ = true;
        }
        const HeadScan scan = scan_head(rest);
        const size_t held = scan.kind == HeadScan::Kind::Complete ? scan.skip + scan.length : rest.size();
        if (scan.kind == HeadScan::Kind::Malformed || held > kResponseHeadLimit) {
          stop();
          break;
        }
        if (scan.kind == HeadScan::Kind::Incomplete) return at;
        at += scan.skip + scan.length;
        status_read_ = false;
        read_head(rest.substr(scan.skip, scan.length));
        break;
      }
      case State::Length: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
        left_ -= take;
        at += take;
        if (left_ == 0) state_ = State::Head;
        if (rest.size() == take) return at;
        break;
      }
      case State::Chunked: {
        const ChunkedBody::Step step = chunked_.next(rest);
        if (step.kind == ChunkedBody::Step::Kind::NeedMore) return at;
        if (step.kind == ChunkedBody::Step::Kind::Broken) {
          stop();
          break;
        }
        at += step.length;
        if (chunked_.done()) state_ = State::Head;
        break;
      }
      case State::Stopped: break;
    }
  }
  return bytes.size();
}

void ResponseFraming::read_head(std::string_view head) {
  const auto response = read_response_head(head);
  if (!response) {
    stop();
    return;
  }
  const int status = response->status;
  // An interim answer (100 Continue, 103 Early Hints) comes before the final one of the same request.
  if (status >= 100 && status < 200 && status != 101) return;
  const Sent request = sent_.empty() ? Sent{} : sent_.front();
  if (!sent_.empty()) sent_.pop_front();
  if (response->close) closing_ = true;
  if (status == 101) {
    // Only the request that asked for it may switch; a 101 to any other leaves the upstream
    // speaking something the watch can't follow.
    if (request.upgrade) upgrade_ = Upgrade::Switched;
    stop();
    return;
  }
  if (request.upgrade) upgrade_ = Upgrade::Refused;
  if (request.connect_method && status >= 200 && status < 300) {
    stop();  // the upstream's side is a tunnel now
    return;
  }
  if (request.head_method || status == 204 || status == 304) return;  // no body
  if (response->transfer_encoding) {
    if (!response->chunked) {
      stop();  // runs until the close
      return;
    }
    chunked_ = ChunkedBody();
    state_ = State::Chunked;
    return;
  }
  if (response->content_length) {
    left_ = *response->content_length;
    if (left_ > 0) state_ = State::Length;
    return;
  }
  stop();  // runs until the close
}

void ResponseFraming::source_ended() {
  if (!watching() || state_ != State::Head || status_read_ || carry_.empty() || sent_.empty()) return;
  not_http_ = true;
  refused_bytes_ = carry_.size();
  stop();
}

size_t ResponseFraming::held_back() const {
  if (refused()) return refused_bytes_;
  if (watching() && state_ == State::Head && !status_read_) return carry_.size();
  return 0;
}

bool ResponseFraming::busy() const {
  return watching() && (!sent_.empty() || state_ != State::Head || !carry_.empty());
}

void ResponseFraming::stop() {
  state_ = State::Stopped;
  if (upgrade_ == Upgrade::Waiting) upgrade_ = Upgrade::Refused;
}

}  // namespace quarvo::proxy
