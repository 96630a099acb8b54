#include "proxy/forward.hpp"

#include <array>

#include "proxy/http_head.hpp"
#include "proxy/pages.hpp"
#include "proxy/tls_stream.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

// (g++ 12 miscompiles a co_await written as the condition of an if or a loop: every awaited
// result is named first, then tested.)

// Every operation answers its error instead of throwing: an error only ends one direction.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Bodies and responses move in pieces of this size and are never held whole.
constexpr size_t kIoChunk = 8192;
constexpr size_t kChunkLineLimit = 4096;
constexpr size_t kTrailerLineLimit = 16384;
// What a lingering close reads at most before it gives up waiting for the client's end.
constexpr size_t kLingerBytes = 1 << 20;

// The bytes read from the client and not yet relayed. Taking from the front only moves an offset;
// the taken bytes are dropped when they are half the buffer or all of it.
class Pending {
 public:
  explicit Pending(std::string bytes) : data_(std::move(bytes)) {}

  std::string_view view() const { return std::string_view(data_).substr(start_); }
  size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }

  void consume(size_t n) {
    start_ += n;
    if (start_ == data_.size()) {
      data_.clear();
      start_ = 0;
    } else if (start_ >= data_.size() / 2 && start_ >= kIoChunk) {
      data_.erase(0, start_);
      start_ = 0;
    }
  }

  // Room for `n` more bytes at the end; `commit` keeps the first `used` of them.
  char* prepare(size_t n) {
    filled_ = data_.size();
    data_.resize(filled_ + n);
    return data_.data() + filled_;
  }
  void commit(size_t used) { data_.resize(filled_ + used); }

 private:
  std::string data_;
  size_t start_ = 0;
  size_t filled_ = 0;
};

enum class RequestEnd { Closed, Refused };

// Reads once from the client into `pending`: true when bytes came, false at the end of the
// stream or on an error.
template <class Client>
runtime::Task<bool> fill_pending(Client& client, Pending& pending) {
  char* at = pending.prepare(kIoChunk);
  auto [ec, n] = co_await read_some(client, asio::buffer(at, kIoChunk));
  pending.commit(ec ? 0 : n);
  co_return !ec && n > 0;
}

// Until `pending` starts with at least `n` bytes: false when the client ends first.
template <class Client>
runtime::Task<bool> ensure_pending(Client& client, Pending& pending, size_t n) {
  for (;;) {
    if (pending.size() >= n) co_return true;
    const bool more = co_await fill_pending(client, pending);
    if (!more) co_return false;
  }
}

// The length of the first line of `pending` (its CR LF included), reading more as needed; none
// when no CR LF comes within `limit` bytes or the client ends first.
template <class Client>
runtime::Task<std::optional<size_t>> take_crlf_line(Client& client, Pending& pending, size_t limit) {
  size_t searched = 0;
  for (;;) {
    const std::string_view v = pending.view();
    const size_t at = v.find("\r\n", searched);
    if (at != std::string_view::npos) co_return at + 2;
    if (v.size() > limit) co_return std::nullopt;
    searched = v.empty() ? 0 : v.size() - 1;
    const bool more = co_await fill_pending(client, pending);
    if (!more) co_return std::nullopt;
  }
}

// Copies exactly `n` bytes of the client's data (what is pending first) to the upstream.
template <class Client>
runtime::Task<bool> copy_exact(Client& client, Pending& pending, tcp::socket& upstream, uint64_t n) {
  while (n > 0) {
    if (pending.empty()) {
      const bool more = co_await fill_pending(client, pending);
      if (!more) co_return false;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, pending.size()));
    const bool written = co_await write_all(upstream, pending.view().substr(0, take));
    if (!written) co_return false;
    pending.consume(take);
    n -= take;
  }
  co_return true;
}

// Relays a chunked body: size lines, data and the trailer section, unchanged. False when its
// framing is broken (which ends the request direction).
template <class Client>
runtime::Task<bool> relay_chunked(Client& client, Pending& pending, tcp::socket& upstream) {
  for (;;) {
    const auto length = co_await take_crlf_line(client, pending, kChunkLineLimit);
    if (!length) co_return false;
    const std::string_view line = pending.view().substr(0, *length);
    const auto size = parse_chunk_size(line);
    const bool line_written = co_await write_all(upstream, line);
    if (!line_written) co_return false;
    pending.consume(*length);
    if (!size) co_return false;
    if (*size == 0) break;
    const bool data_copied = co_await copy_exact(client, pending, upstream, *size);
    if (!data_copied) co_return false;
    // The data must end with its CR LF; anything else would let the two ends disagree on where
    // the next size line is.
    const bool ended_data = co_await ensure_pending(client, pending, 2);
    if (!ended_data || pending.view().substr(0, 2) != "\r\n") co_return false;
    const bool crlf_written = co_await write_all(upstream, "\r\n");
    if (!crlf_written) co_return false;
    pending.consume(2);
  }
  for (;;) {
    const auto length = co_await take_crlf_line(client, pending, kTrailerLineLimit);
    if (!length) co_return false;
    const bool last = *length == 2;
    const bool written = co_await write_all(upstream, pending.view().substr(0, *length));
    if (!written) co_return false;
    pending.consume(*length);
    if (last) co_return true;
  }
}

// After an upgrade: everything the client sends, as it comes.
template <class Client>
runtime::Task<void> copy_raw(Client& client, Pending& pending, tcp::socket& upstream) {
  const bool flushed = co_await write_all(upstream, pending.view());
  if (!flushed) co_return;
  pending.consume(pending.size());
  std::array<char, kIoChunk> buf;
  for (;;) {
    auto [ec, n] = co_await read_some(client, asio::buffer(buf));
    if (ec || n == 0) co_return;
    const bool written = co_await write_all(upstream, std::string_view(buf.data(), n));
    if (!written) co_return;
  }
}

template <class Client>
runtime::Task<RequestEnd> relay_requests(Client& client, Pending& pending, tcp::socket& upstream,
                                         uint16_t listener_port, std::string_view listener_scheme) {
  for (;;) {
    HeadScan scan = scan_head(pending.view());
    while (scan.kind == HeadScan::Kind::Incomplete) {
      if (pending.size() >= kHeadLimit) co_return RequestEnd::Closed;
      const bool more = co_await fill_pending(client, pending);
      if (!more) co_return RequestEnd::Closed;
      scan = scan_head(pending.view());
    }
    if (scan.kind == HeadScan::Kind::Malformed) co_return RequestEnd::Refused;
    pending.consume(scan.skip);
    auto rewritten = rewrite_request_head(pending.view().substr(0, scan.length), listener_port, listener_scheme);
    pending.consume(scan.length);
    if (!rewritten) co_return RequestEnd::Refused;
    const bool head_written = co_await write_all(upstream, rewritten->head);
    if (!head_written) co_return RequestEnd::Closed;
    if (rewritten->upgrade) {
      co_await copy_raw(client, pending, upstream);
      co_return RequestEnd::Closed;
    }
    bool body_relayed = true;
    if (rewritten->chunked) {
      body_relayed = co_await relay_chunked(client, pending, upstream);
    } else if (rewritten->content_length > 0) {
      body_relayed = co_await copy_exact(client, pending, upstream, rewritten->content_length);
    }
    if (!body_relayed) co_return RequestEnd::Closed;
  }
}

// The request direction: relay, then shut down the upstream's sending side and wait (the
// response direction ends the forwarding, which cancels the wait).
template <class Client>
runtime::Task<void> request_direction(Client& client, Pending& pending, tcp::socket& upstream,
                                      uint16_t listener_port, std::string_view listener_scheme,
                                      RequestEnd& end) {
  end = co_await relay_requests(client, pending, upstream, listener_port, listener_scheme);
  asio::error_code ignored;
  upstream.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(kNoThrow);
}

// The response direction: the upstream's bytes to the client, unparsed, until the upstream ends.
template <class Client>
runtime::Task<void> response_direction(tcp::socket& upstream, Client& client) {
  std::array<char, kIoChunk> buf;
  for (;;) {
    auto [ec, n] = co_await upstream.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec || n == 0) co_return;
    const bool written = co_await write_all(client, std::string_view(buf.data(), n));
    if (!written) co_return;
  }
}

template <class Client>
runtime::Task<void> discard_until_end(Client& client) {
  std::array<char, 4096> buf;
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await read_some(client, asio::buffer(buf));
    if (ec || n == 0) co_return;
    total += n;
  }
}

}  // namespace

template <class Client>
runtime::Task<void> write_response_and_close(Client& client, std::string response,
                                             std::chrono::steady_clock::duration linger) {
  (void)co_await write_all(client, response);
  co_await shutdown_send(client);
  asio::steady_timer limit(co_await asio::this_coro::executor, linger);
  co_await (discard_until_end(client) || limit.async_wait(kNoThrow));
}

template <class Client>
runtime::Task<std::optional<Client>> forward_request(std::string head_buffer, Client client,
                                                          uint16_t port, uint16_t listener_port,
                                                          std::string listener_scheme,
                                                          std::chrono::steady_clock::duration linger) {
  tcp::socket upstream(co_await asio::this_coro::executor);
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  auto [connect_error] = co_await upstream.async_connect(target, kNoThrow);
  if (connect_error) co_return std::optional<Client>(std::move(client));
  asio::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);

  Pending pending(std::move(head_buffer));
  RequestEnd end = RequestEnd::Closed;
  co_await (request_direction(client, pending, upstream, listener_port, listener_scheme, end) ||
            response_direction(upstream, client));
  // The client may still be sending (the request direction was abandoned, or refused a head):
  // the connection is closed the same way as after a page.
  std::string last = end == RequestEnd::Refused ? simple_response(400, "Bad Request", bad_request_page()) : "";
  co_await write_response_and_close(client, std::move(last), linger);
  co_return std::nullopt;
}

template runtime::Task<void> write_response_and_close(tcp::socket&, std::string, std::chrono::steady_clock::duration);
template runtime::Task<void> write_response_and_close(TlsStream&, std::string, std::chrono::steady_clock::duration);
template runtime::Task<std::optional<tcp::socket>> forward_request(std::string, tcp::socket, uint16_t, uint16_t,
                                                                   std::string, std::chrono::steady_clock::duration);
template runtime::Task<std::optional<TlsStream>> forward_request(std::string, TlsStream, uint16_t, uint16_t,
                                                                 std::string, std::chrono::steady_clock::duration);

runtime::Task<std::pair<asio::error_code, size_t>> read_some(tcp::socket& s, asio::mutable_buffer buf) {
  auto [ec, n] = co_await s.async_read_some(buf, kNoThrow);
  co_return std::pair{ec, n};
}

runtime::Task<bool> write_all(tcp::socket& s, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  co_return !ec && n == bytes.size();
}

runtime::Task<void> shutdown_send(tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

}  // namespace quarvo::proxy
