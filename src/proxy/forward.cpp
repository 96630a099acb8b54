#include "proxy/forward.hpp"

#include <array>

#include "proxy/http_head.hpp"
#include "proxy/pages.hpp"
#include "proxy/pump.hpp"
#include "proxy/relay_buffer.hpp"
#include "proxy/response_framing.hpp"
#include "proxy/tls_stream.hpp"
#include "runtime/loopback.hpp"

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

// What a lingering close reads at most before it gives up waiting for the client's end.
constexpr size_t kLingerBytes = 1 << 20;

// The bytes read from the client and not yet relayed, read in pieces that follow what the client
// sends (relay_buffer.hpp). It also keeps how the client's stream ended, once a read found no
// more: its end, or a failure (a reset, a broken TLS session), after which nothing can reach the
// client either.
class Pending {
 public:
  explicit Pending(std::string_view bytes) : bytes_(bytes) {}

  bool client_failed() const { return client_failed_; }
  void set_client_failed() { client_failed_ = true; }

  std::string_view view() const { return bytes_.view(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void consume(size_t n) {
    bytes_.consume(n);
    if (bytes_.empty() && !piece_.large()) bytes_.shrink_when_empty(kIdleBuffer);
  }

  // Room for the next read; `commit` keeps what it brought.
  asio::mutable_buffer prepare() {
    asking_ = piece_.next();
    return asio::buffer(bytes_.prepare(asking_), asking_);
  }
  void commit(size_t used) {
    bytes_.commit(used);
    piece_.took(used);
  }

 private:
  ByteBuffer bytes_;
  PieceSize piece_;
  size_t asking_ = 0;
  bool client_failed_ = false;
};

enum class RequestEnd { Closed, Refused, TooLarge };

// What one read from the client into `pending` brought: true when bytes came, false at the end of
// the stream or on an error (which `pending` records).
bool took_read(Pending& pending, const asio::error_code& ec, size_t n) {
  pending.commit(ec ? 0 : n);
  if (ec && ec != asio::error::eof) pending.set_client_failed();
  return !ec && n > 0;
}

// Reads once from the client into `pending`.
template <class Client>
runtime::Task<bool> fill_pending(Client& client, Pending& pending) {
  const asio::mutable_buffer room = pending.prepare();
  auto [ec, n] = co_await read_some(client, room);
  co_return took_read(pending, ec, n);
}

// The same, unless the timer's deadline passes first: false then too.
template <class Client>
runtime::Task<bool> fill_pending_before(Client& client, Pending& pending, asio::steady_timer& deadline) {
  const asio::mutable_buffer room = pending.prepare();
  auto result = co_await (read_some(client, room) || deadline.async_wait(kNoThrow));
  if (result.index() != 0) {
    pending.commit(0);
    co_return false;
  }
  const auto [ec, n] = std::get<0>(result);
  co_return took_read(pending, ec, n);
}

// Copies exactly `n` bytes of the client's data (what is pending first) to the upstream.
template <class Client>
runtime::Task<bool> copy_exact(Client& client, Pending& pending, tcp::socket& upstream, uint64_t n) {
  const size_t held = static_cast<size_t>(std::min<uint64_t>(n, pending.size()));
  if (held > 0) {
    const bool written = co_await write_all(upstream, pending.view().substr(0, held));
    if (!written) co_return false;
    pending.consume(held);
    n -= held;
  }
  if (n == 0) co_return true;
  // The rest straight from the client, never more than the body.
  const auto unwatched = [](std::string_view) {};
  const PumpEnd end = co_await pump(client, upstream, n, unwatched);
  if (end == PumpEnd::SourceFailed) pending.set_client_failed();
  co_return end == PumpEnd::Done;
}

// Relays a chunked body as ChunkedBody checks it: no byte of a line goes upstream before the
// whole line has passed its check. False when its framing is broken, the client ends inside it or
// writing the upstream fails (each ends the request direction).
template <class Client>
runtime::Task<bool> relay_chunked(Client& client, Pending& pending, tcp::socket& upstream) {
  ChunkedBody body;
  while (!body.done()) {
    const ChunkedBody::Step step = body.next(pending.view());
    if (step.kind == ChunkedBody::Step::Kind::Broken) co_return false;
    if (step.kind == ChunkedBody::Step::Kind::NeedMore) {
      const bool more = co_await fill_pending(client, pending);
      if (!more) co_return false;
      continue;
    }
    const bool written = co_await write_all(upstream, pending.view().substr(0, step.length));
    if (!written) co_return false;
    pending.consume(step.length);
  }
  co_return true;
}

// Until the upstream has given its final answer to the upgrade request just sent (or the watch
// of the responses has stopped): the answer. Waiting when the forwarding ends first.
runtime::Task<ResponseFraming::Upgrade> upgrade_answer(ResponseFraming& responses, asio::steady_timer& wake) {
  while (responses.upgrade() == ResponseFraming::Upgrade::Waiting) {
    wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake.async_wait(kNoThrow);
    // The response direction cancels the wait only once the answer is known; a wait that ends
    // with none is the forwarding's own end.
    if (responses.upgrade() == ResponseFraming::Upgrade::Waiting) break;
  }
  co_return responses.upgrade();
}

// After an upgrade: everything the client sends, as it comes.
template <class Client>
runtime::Task<void> copy_raw(Client& client, Pending& pending, tcp::socket& upstream) {
  for (;;) {
    const bool written = co_await write_all(upstream, pending.view());
    if (!written) co_return;
    pending.consume(pending.size());
    const bool more = co_await fill_pending(client, pending);
    if (!more) co_return;
  }
}

// The upstream's answers as the response direction reads them, and the wake-up of a request
// direction that waits for the answer to an upgrade. Both directions use it on the connection's
// strand. `client_failed`: writing to the client failed, so nothing more can reach it.
struct Responses {
  ResponseFraming framing;
  asio::steady_timer wake;
  bool client_failed = false;

  // `bytes` have reached the client: the watch follows them, and a request direction that waits
  // for the answer to its upgrade is woken once it is known.
  void watch(std::string_view bytes) {
    const bool waiting = framing.upgrade() == ResponseFraming::Upgrade::Waiting;
    framing.observe(bytes);
    if (waiting && framing.upgrade() != ResponseFraming::Upgrade::Waiting) wake.cancel();
  }
};

// Until `pending` holds the next whole head (or the end that the request direction meets): the
// scan of it. Between requests the client may stay silent as long as it likes; from the first
// byte of a head, the whole of it must come within the head time.
template <class Client>
runtime::Task<std::optional<HeadScan>> next_head(Client& client, Pending& pending, asio::steady_timer& deadline,
                                                 std::chrono::steady_clock::duration head_time) {
  HeadScan scan = scan_head(pending.view());
  bool started = !pending.empty();
  if (started) deadline.expires_after(head_time);
  while (scan.kind == HeadScan::Kind::Incomplete) {
    if (pending.size() >= kHeadLimit) co_return scan;
    bool more = false;
    if (started) {
      more = co_await fill_pending_before(client, pending, deadline);
    } else {
      more = co_await fill_pending(client, pending);
      started = true;
      deadline.expires_after(head_time);
    }
    if (!more) co_return std::nullopt;
    scan = scan_head(pending.view());
  }
  co_return scan;
}

template <class Client>
runtime::Task<RequestEnd> relay_requests(Client& client, Pending& pending, tcp::socket& upstream,
                                         uint16_t listener_port, std::string_view listener_scheme,
                                         std::string_view authorization, std::chrono::steady_clock::duration head_time,
                                         Responses& responses) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    const std::optional<HeadScan> found = co_await next_head(client, pending, deadline, head_time);
    if (!found) co_return RequestEnd::Closed;
    const HeadScan scan = *found;
    if (scan.kind == HeadScan::Kind::Malformed) co_return RequestEnd::Refused;
    if (scan.kind == HeadScan::Kind::Incomplete || scan.length > kHeadLimit) co_return RequestEnd::TooLarge;
    pending.consume(scan.skip);
    auto rewritten =
        rewrite_request_head(pending.view().substr(0, scan.length), listener_port, listener_scheme, authorization);
    pending.consume(scan.length);
    if (!rewritten) co_return RequestEnd::Refused;
    responses.framing.request_sent(*rewritten);
    const bool head_written = co_await write_all(upstream, rewritten->head);
    if (!head_written) co_return RequestEnd::Closed;
    bool body_relayed = true;
    if (rewritten->chunked) {
      body_relayed = co_await relay_chunked(client, pending, upstream);
    } else if (rewritten->content_length > 0) {
      body_relayed = co_await copy_exact(client, pending, upstream, rewritten->content_length);
    }
    if (!body_relayed) co_return RequestEnd::Closed;
    if (!rewritten->upgrade) continue;
    // The connection becomes a tunnel only when the upstream agrees; any other answer leaves it
    // an HTTP connection whose next requests pass every check.
    const ResponseFraming::Upgrade answer = co_await upgrade_answer(responses.framing, responses.wake);
    if (answer == ResponseFraming::Upgrade::Switched) {
      co_await copy_raw(client, pending, upstream);
      co_return RequestEnd::Closed;
    }
    if (answer == ResponseFraming::Upgrade::Waiting) co_return RequestEnd::Closed;
    responses.framing.take_refusal();
  }
}

// The request direction: relay, then shut down the upstream's sending side and wait (the
// response direction ends the forwarding, which cancels the wait). A client whose stream failed
// can take no response: then the forwarding ends at once.
template <class Client>
runtime::Task<void> request_direction(Client& client, Pending& pending, tcp::socket& upstream,
                                      uint16_t listener_port, std::string_view listener_scheme,
                                      std::string_view authorization, std::chrono::steady_clock::duration head_time,
                                      Responses& responses, RequestEnd& end) {
  end = co_await relay_requests(client, pending, upstream, listener_port, listener_scheme, authorization, head_time,
                                responses);
  asio::error_code ignored;
  upstream.shutdown(tcp::socket::shutdown_send, ignored);
  if (pending.client_failed()) co_return;
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(kNoThrow);
}

// The response direction: the upstream's bytes to the client, unchanged, until the upstream
// ends; watched on the way for the answer to an upgrade request.
template <class Client>
runtime::Task<void> response_direction(tcp::socket& upstream, Client& client, Responses& responses) {
  const auto watched = [&responses](std::string_view bytes) { responses.watch(bytes); };
  const PumpEnd end = co_await pump(upstream, client, kUntilTheEnd, watched);
  if (end == PumpEnd::SinkFailed) responses.client_failed = true;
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

// The closing steps of write_response_and_close, all within its time limit.
template <class Client>
runtime::Task<void> close_gracefully(Client& client, std::string response) {
  const bool written = co_await write_all(client, response);
  if (!written) co_return;
  co_await shutdown_send(client);
  co_await discard_until_end(client);
}

}  // namespace

template <class Client>
runtime::Task<void> write_response_and_close(Client& client, std::string response,
                                             std::chrono::steady_clock::duration linger) {
  // Even a write the client doesn't take (a TLS close notification behind a full buffer, say)
  // ends at the limit, as the plain listener's shutdown does.
  asio::steady_timer limit(co_await asio::this_coro::executor, linger);
  co_await (close_gracefully(client, std::move(response)) || limit.async_wait(kNoThrow));
}

template <class Client>
runtime::Task<std::optional<Client>> forward_request(std::string head_buffer, Client client,
                                                          uint16_t port, uint16_t listener_port,
                                                          std::string listener_scheme, std::string authorization,
                                                          ConnectionLimits limits) {
  tcp::socket upstream(co_await asio::this_coro::executor);
  const asio::error_code connect_error = co_await runtime::connect_loopback(upstream, port);
  if (connect_error) co_return std::optional<Client>(std::move(client));
  asio::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  // The relay tries every read and write now and waits only when it would block (pump.hpp).
  upstream.non_blocking(true, ignored);
  socket_of(client).non_blocking(true, ignored);

  Pending pending(head_buffer);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Responses responses{ResponseFraming(), asio::steady_timer(executor)};
  RequestEnd end = RequestEnd::Closed;
  co_await (request_direction(client, pending, upstream, listener_port, listener_scheme, authorization, limits.head,
                              responses, end) ||
            response_direction(upstream, client, responses));
  // Whatever ended the exchange, the upstream's connection ends with it, before the client's.
  upstream.close(ignored);
  // A client that failed takes nothing more: closed at once.
  if (pending.client_failed() || responses.client_failed) co_return std::nullopt;
  // The client may still be sending (the request direction was abandoned, or refused a head):
  // the connection is closed the same way as after a page.
  std::string last;
  if (end == RequestEnd::Refused) last = simple_response(400, "Bad Request", bad_request_page());
  if (end == RequestEnd::TooLarge) {
    last = simple_response(431, "Request Header Fields Too Large", head_too_large_page());
  }
  co_await write_response_and_close(client, std::move(last), limits.linger);
  co_return std::nullopt;
}

template runtime::Task<void> write_response_and_close(tcp::socket&, std::string, std::chrono::steady_clock::duration);
template runtime::Task<void> write_response_and_close(TlsStream&, std::string, std::chrono::steady_clock::duration);
template runtime::Task<std::optional<tcp::socket>> forward_request(std::string, tcp::socket, uint16_t, uint16_t,
                                                                   std::string, std::string, ConnectionLimits);
template runtime::Task<std::optional<TlsStream>> forward_request(std::string, TlsStream, uint16_t, uint16_t,
                                                                 std::string, std::string, ConnectionLimits);

runtime::Task<std::pair<asio::error_code, size_t>> read_some(tcp::socket& s, asio::mutable_buffer buf) {
  auto [ec, n] = co_await s.async_read_some(buf, kNoThrow);
  co_return std::pair{ec, n};
}

runtime::Task<bool> write_all(tcp::socket& s, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  co_return !ec && n == bytes.size();
}

std::pair<asio::error_code, size_t> read_now(tcp::socket& s, asio::mutable_buffer buf) {
  asio::error_code ec;
  const size_t n = s.read_some(buf, ec);
  return {ec, n};
}

std::pair<asio::error_code, size_t> write_now(tcp::socket& s, std::string_view bytes) {
  asio::error_code ec;
  const size_t n = s.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  return {ec, n};
}

runtime::Task<void> shutdown_send(tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

}  // namespace quarvo::proxy
