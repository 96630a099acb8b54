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

enum class RequestEnd { Closed, Refused, TooLarge, Misdirected, Stalled };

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

// How a write to the upstream, or a run of them, ended.
enum class Sent { Done, Failed, Stalled };

Sent sent_by(PumpEnd end) {
  if (end == PumpEnd::Done || end == PumpEnd::SourceEnded) return Sent::Done;
  return end == PumpEnd::SinkStalled ? Sent::Stalled : Sent::Failed;
}

// Writes all of `bytes` to the upstream, unless it takes nothing of them for the stall time.
runtime::Task<Sent> write_upstream(tcp::socket& upstream, std::string_view bytes,
                                   std::chrono::steady_clock::duration stall) {
  asio::steady_timer limit(co_await asio::this_coro::executor, stall);
  auto result = co_await (write_all(upstream, bytes) || limit.async_wait(kNoThrow));
  if (result.index() != 0) co_return Sent::Stalled;
  co_return std::get<0>(result) ? Sent::Done : Sent::Failed;
}

// Copies exactly `n` bytes of the client's data (what is pending first) to the upstream.
template <class Client>
runtime::Task<Sent> copy_exact(Client& client, Pending& pending, tcp::socket& upstream, uint64_t n,
                               std::chrono::steady_clock::duration stall) {
  const size_t held = static_cast<size_t>(std::min<uint64_t>(n, pending.size()));
  if (held > 0) {
    const Sent written = co_await write_upstream(upstream, pending.view().substr(0, held), stall);
    if (written != Sent::Done) co_return written;
    pending.consume(held);
    n -= held;
  }
  if (n == 0) co_return Sent::Done;
  // The rest straight from the client, never more than the body.
  OpenGate open;
  const PumpEnd end = co_await pump(client, upstream, n, open, stall);
  if (end == PumpEnd::SourceFailed) pending.set_client_failed();
  if (end == PumpEnd::SourceEnded) co_return Sent::Failed;  // the client ended inside the body
  co_return sent_by(end);
}

// Relays a chunked body as ChunkedBody checks it: no byte of a line goes upstream before the
// whole line has passed its check. Failed when its framing is broken, the client ends inside it
// or writing the upstream fails, Stalled when the upstream takes nothing for the stall time (each
// ends the request direction).
template <class Client>
runtime::Task<Sent> relay_chunked(Client& client, Pending& pending, tcp::socket& upstream,
                                  std::chrono::steady_clock::duration stall) {
  ChunkedBody body;
  while (!body.done()) {
    const ChunkedBody::Step step = body.next(pending.view());
    if (step.kind == ChunkedBody::Step::Kind::Broken) co_return Sent::Failed;
    if (step.kind == ChunkedBody::Step::Kind::NeedMore) {
      const bool more = co_await fill_pending(client, pending);
      if (!more) co_return Sent::Failed;
      continue;
    }
    const Sent written = co_await write_upstream(upstream, pending.view().substr(0, step.length), stall);
    if (written != Sent::Done) co_return written;
    pending.consume(step.length);
  }
  co_return Sent::Done;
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

// Until no earlier request waits for its answer and no answer is still coming: true then; false
// when the forwarding ends first.
runtime::Task<bool> until_answered(ResponseFraming& responses, asio::steady_timer& wake) {
  while (responses.busy()) {
    wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake.async_wait(kNoThrow);
    // The response direction cancels the wait once nothing is outstanding (as above).
    if (responses.busy()) co_return false;
  }
  co_return true;
}

// After an upgrade: everything the client sends, as it comes.
template <class Client>
runtime::Task<Sent> copy_raw(Client& client, Pending& pending, tcp::socket& upstream,
                             std::chrono::steady_clock::duration stall) {
  const Sent written = co_await write_upstream(upstream, pending.view(), stall);
  if (written != Sent::Done) co_return written;
  pending.consume(pending.size());
  OpenGate open;
  const PumpEnd end = co_await pump(client, upstream, kUntilTheEnd, open, stall);
  if (end == PumpEnd::SourceFailed) pending.set_client_failed();
  co_return sent_by(end);
}

// The upstream's answers as the response direction reads them (the pump's gate), and the wake-up
// of a request direction that waits for them. Both directions use it on the connection's strand.
// `client_failed`: writing to the client failed, so nothing more can reach it; `stalled`: the
// client took nothing of the answers for the stall time.
struct Responses {
  ResponseFraming framing;
  asio::steady_timer wake;
  bool client_failed = false;
  bool stalled = false;

  // `bytes` came from the upstream: the watch follows them, and a request direction that waits
  // for the answer to its upgrade, or for the answers before one, is woken once it has come.
  void read(std::string_view bytes) {
    const bool waiting = framing.upgrade() == ResponseFraming::Upgrade::Waiting;
    const bool busy = framing.busy();
    framing.observe(bytes);
    if ((waiting && framing.upgrade() != ResponseFraming::Upgrade::Waiting) || (busy && !framing.busy())) {
      wake.cancel();
    }
  }
  size_t held_back() const { return framing.held_back(); }
  bool refused() const { return framing.not_http(); }
  void ended() { framing.source_ended(); }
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

RequestEnd end_of(Sent sent) { return sent == Sent::Stalled ? RequestEnd::Stalled : RequestEnd::Closed; }

template <class Client>
runtime::Task<RequestEnd> relay_requests(Client& client, Pending& pending, tcp::socket& upstream,
                                         const ForwardFacts& facts, std::chrono::steady_clock::duration head_time,
                                         std::chrono::steady_clock::duration stall, Responses& responses) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    const std::optional<HeadScan> found = co_await next_head(client, pending, deadline, head_time);
    if (!found) co_return RequestEnd::Closed;
    const HeadScan scan = *found;
    if (scan.kind == HeadScan::Kind::Malformed) co_return RequestEnd::Refused;
    if (scan.kind == HeadScan::Kind::Incomplete || scan.length > kHeadLimit) co_return RequestEnd::TooLarge;
    pending.consume(scan.skip);
    const std::string_view head = pending.view().substr(0, scan.length);
    auto rewritten = rewrite_request_head(head, facts.listener_port, facts.listener_scheme, facts.authorization,
                                          facts.client_address);
    if (!rewritten) co_return RequestEnd::Refused;
    // The connection goes to the upstream its first request chose: a later request for another
    // name (a page that points a name of its own here, on a connection the browser reuses)
    // would reach this one's service, with what the proxy adds for it, so it isn't passed on.
    const auto host = parse_request_head(head);
    if (host && host->routing_host != facts.routing_host) {
      co_return RequestEnd::Misdirected;
    }
    pending.consume(scan.length);
    // An upgrade goes up only once every earlier answer is through, so that nothing of theirs
    // can pass for its 101.
    if (rewritten->upgrade) {
      const bool answered = co_await until_answered(responses.framing, responses.wake);
      if (!answered) co_return RequestEnd::Closed;
    }
    responses.framing.request_sent(*rewritten);
    const Sent head_written = co_await write_upstream(upstream, rewritten->head, stall);
    if (head_written != Sent::Done) co_return end_of(head_written);
    Sent body = Sent::Done;
    if (rewritten->chunked) {
      body = co_await relay_chunked(client, pending, upstream, stall);
    } else if (rewritten->content_length > 0) {
      body = co_await copy_exact(client, pending, upstream, rewritten->content_length, stall);
    }
    if (body != Sent::Done) co_return end_of(body);
    if (!rewritten->upgrade) continue;
    // The connection becomes a tunnel only when the upstream agrees; any other answer leaves it
    // an HTTP connection whose next requests pass every check.
    const ResponseFraming::Upgrade answer = co_await upgrade_answer(responses.framing, responses.wake);
    if (answer == ResponseFraming::Upgrade::Switched) {
      const Sent raw = co_await copy_raw(client, pending, upstream, stall);
      co_return end_of(raw);
    }
    if (answer == ResponseFraming::Upgrade::Waiting) co_return RequestEnd::Closed;
    responses.framing.take_refusal();
  }
}

// The request direction: relay, then shut down the upstream's sending side and wait (the
// response direction ends the forwarding, which cancels the wait). A client whose stream failed
// can take no response, and an upstream that stopped reading is given up: then the forwarding
// ends at once.
template <class Client>
runtime::Task<void> request_direction(Client& client, Pending& pending, tcp::socket& upstream,
                                      const ForwardFacts& facts, const ConnectionLimits& limits,
                                      Responses& responses, RequestEnd& end) {
  end = co_await relay_requests(client, pending, upstream, facts, limits.head, limits.stall, responses);
  asio::error_code ignored;
  upstream.shutdown(tcp::socket::shutdown_send, ignored);
  if (pending.client_failed() || end == RequestEnd::Stalled) co_return;
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(kNoThrow);
}

// The response direction: the upstream's bytes to the client, unchanged, until the upstream
// ends or sends what isn't HTTP; watched on the way (the answer to an upgrade request, where
// each answer begins).
template <class Client>
runtime::Task<void> response_direction(tcp::socket& upstream, Client& client, Responses& responses,
                                       std::chrono::steady_clock::duration stall) {
  const PumpEnd end = co_await pump(upstream, client, kUntilTheEnd, responses, stall);
  if (end == PumpEnd::SinkFailed) responses.client_failed = true;
  if (end == PumpEnd::SinkStalled) responses.stalled = true;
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
runtime::Task<std::optional<Client>> forward_request(std::string head_buffer, Client client, uint16_t port,
                                                     ForwardFacts facts, ConnectionLimits limits) {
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
  co_await (request_direction(client, pending, upstream, facts, limits, responses, end) ||
            response_direction(upstream, client, responses, limits.stall));
  // A side that stopped reading is given up, and so is the other: both are reset, so that
  // neither waits for bytes the first will never take (a plain close would keep them queued).
  const bool stalled = responses.stalled || end == RequestEnd::Stalled;
  if (stalled) {
    upstream.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_of(client).set_option(asio::socket_base::linger(true, 0), ignored);
  }
  // Whatever ended the exchange, the upstream's connection ends with it, before the client's.
  upstream.close(ignored);
  // A client that failed takes nothing more, and one given up is closed at once.
  if (responses.client_failed || stalled) co_return std::nullopt;
  // An answer that isn't HTTP: the page says so. (Before the client's own failure is looked at:
  // the request direction, abandoned in a read of the client, counts that read as failed.)
  if (responses.framing.not_http()) {
    co_await write_response_and_close(client, simple_response(502, "Bad Gateway", not_http_page()), limits.linger);
    co_return std::nullopt;
  }
  if (pending.client_failed()) co_return std::nullopt;
  // The client may still be sending (the request direction was abandoned, or refused a head):
  // the connection is closed the same way as after a page.
  std::string last;
  if (end == RequestEnd::Refused) {
    last = simple_response(400, "Bad Request", bad_request_page());
  } else if (end == RequestEnd::TooLarge) {
    last = simple_response(431, "Request Header Fields Too Large", head_too_large_page());
  } else if (end == RequestEnd::Misdirected) {
    last = simple_response(421, "Misdirected Request", misdirected_page());
  }
  co_await write_response_and_close(client, std::move(last), limits.linger);
  co_return std::nullopt;
}

template runtime::Task<void> write_response_and_close(tcp::socket&, std::string, std::chrono::steady_clock::duration);
template runtime::Task<void> write_response_and_close(TlsStream&, std::string, std::chrono::steady_clock::duration);
template runtime::Task<std::optional<tcp::socket>> forward_request(std::string, tcp::socket, uint16_t, ForwardFacts,
                                                                   ConnectionLimits);
template runtime::Task<std::optional<TlsStream>> forward_request(std::string, TlsStream, uint16_t, ForwardFacts,
                                                                 ConnectionLimits);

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
