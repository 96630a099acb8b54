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

// How the request direction ended on one upstream connection.
enum class RequestEnd {
  Abandoned,     // the response direction ended the exchange first
  Closed,        // the client ended its stream between requests
  HeadCut,       // a later head wasn't whole within the head time, or the client ended inside it
  ClientFailed,  // reading the client failed (a reset, a broken TLS session)
  BodyBroken,    // the client ended inside a body, its framing broke, or writing the upstream failed
  Stalled,       // the upstream took nothing for the stall time
  Refused,       // a later head refused for its framing, or without a Host: 400
  TooLarge,      // a later head past the head limit: 431
  Misdirected,   // a later head for another host: 421
  NextUpstream,  // the upstream can take no more requests; the next one waits in `pending`
};

// What one read from the client into `pending` brought: true when bytes came, false at the end of
// the stream or on an error (which `pending` records).
bool took_read(Pending& pending, const asio::error_code& ec, size_t n) {
  pending.commit(ec ? 0 : n);
  // A read cancelled because the exchange on this upstream is over (the response direction ended
  // it) took nothing, and the client is as it was.
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) pending.set_client_failed();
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

// The exchange on one upstream connection, shared by its two directions on the connection's
// strand: the watch of the answers (the response direction's gate), the wake-up of a request
// direction that waits for them, and how each direction stands.
struct Exchange {
  ResponseFraming framing;
  asio::steady_timer wake;
  tcp::socket* upstream = nullptr;
  bool client_failed = false;  // writing to the client failed: nothing more can reach it
  bool stalled = false;        // the client took nothing of the answers for the stall time
  // The request direction sends nothing more here: once every answer is through, the response
  // direction ends.
  bool last_request = false;
  // Nothing of the next request has gone up yet (what the client sent of it waits in `pending`),
  // so it can go to a new connection when this one ends.
  bool between_requests = true;

  // The gate of the response direction's pump. `bytes` came from the upstream: the watch
  // follows them, and a request direction that waits for the answers before its next request,
  // or for the answer to its upgrade, is woken once they have come.
  void read(std::string_view bytes) {
    const bool waiting = framing.upgrade() == ResponseFraming::Upgrade::Waiting;
    const bool busy = framing.busy();
    framing.observe(bytes);
    if ((waiting && framing.upgrade() != ResponseFraming::Upgrade::Waiting) || (busy && !framing.busy())) {
      wake.cancel();
    }
  }
  size_t held_back() const { return framing.held_back(); }
  bool refused() const { return framing.refused(); }
  // Nothing more is wanted of the upstream: the last answer it will give is through.
  bool finished() const { return framing.used_up() || (last_request && framing.complete()); }
  void ended() { framing.source_ended(); }

  // The request direction has sent its last request here: a response direction that waits for
  // more of the upstream stops waiting once every answer is through.
  void no_more_requests() {
    last_request = true;
    if (finished()) {
      asio::error_code ignored;
      upstream->cancel(ignored);
    }
  }
};

// Until the upstream has given its final answer to the upgrade request just sent (or the watch
// of the responses has stopped): the answer. Waiting when the forwarding ends first.
runtime::Task<ResponseFraming::Upgrade> upgrade_answer(Exchange& x) {
  while (x.framing.upgrade() == ResponseFraming::Upgrade::Waiting) {
    x.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await x.wake.async_wait(kNoThrow);
    // The response direction cancels the wait only once the answer is known; a wait that ends
    // with none is the forwarding's own end.
    if (x.framing.upgrade() == ResponseFraming::Upgrade::Waiting) break;
  }
  co_return x.framing.upgrade();
}

// Until no earlier request waits for its answer and no answer is still coming: true then; false
// when the exchange ends first.
runtime::Task<bool> until_answered(Exchange& x) {
  while (x.framing.busy()) {
    x.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await x.wake.async_wait(kNoThrow);
    // The response direction cancels the wait once nothing is outstanding (as above).
    if (x.framing.busy()) co_return false;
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

RequestEnd end_of(Sent sent) { return sent == Sent::Stalled ? RequestEnd::Stalled : RequestEnd::BodyBroken; }

// The requests of the client, one at a time (RFC 9112 section 9.3.2): a request goes upstream
// only once every answer before it is complete, so that a server that can't take a second
// request before it has answered the first (PHP's built-in server drops the connection then)
// answers them all, in order. The client is read ahead meanwhile, as far as the next head.
template <class Client>
runtime::Task<RequestEnd> relay_requests(Client& client, Pending& pending, tcp::socket& upstream,
                                         const ForwardFacts& facts, std::chrono::steady_clock::duration head_time,
                                         std::chrono::steady_clock::duration stall, Exchange& x) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    x.between_requests = true;
    const std::optional<HeadScan> found = co_await next_head(client, pending, deadline, head_time);
    if (!found) {
      if (pending.client_failed()) co_return RequestEnd::ClientFailed;
      co_return pending.empty() ? RequestEnd::Closed : RequestEnd::HeadCut;
    }
    const HeadScan scan = *found;
    if (scan.kind == HeadScan::Kind::Malformed) co_return RequestEnd::Refused;
    if (scan.kind == HeadScan::Kind::Incomplete || scan.length > kHeadLimit) co_return RequestEnd::TooLarge;
    const std::string_view head = pending.view().substr(scan.skip, scan.length);
    auto rewritten = rewrite_request_head(head, facts.listener_port, facts.listener_scheme, facts.authorization,
                                          facts.client_address);
    if (!rewritten) co_return RequestEnd::Refused;
    // The connection goes to the upstream its first request chose: a later request for another
    // name (a page that points a name of its own here, on a connection the browser reuses)
    // would reach this one's service, with what the proxy adds for it, so it isn't passed on;
    // nor is one without a Host, which HTTP/1.1 requires (RFC 9112 section 3.2).
    const std::optional<RequestHost> host = parse_request_head(head);
    if (!host) co_return RequestEnd::Refused;
    if (host->routing_host != facts.routing_host) co_return RequestEnd::Misdirected;
    // One at a time: the answers before it first. An upstream whose last answer said it closes,
    // or that the watch can no longer follow, gets no more: the request waits for the next
    // connection, untouched.
    if (x.framing.busy()) {
      const bool answered = co_await until_answered(x);
      if (!answered) co_return RequestEnd::Abandoned;
    }
    if (!x.framing.reusable()) co_return RequestEnd::NextUpstream;
    x.between_requests = false;
    pending.consume(scan.skip + scan.length);
    x.framing.request_sent(*rewritten);
    const Sent head_written = co_await write_upstream(upstream, rewritten->head, stall);
    if (head_written != Sent::Done) co_return end_of(head_written);
    Sent body = Sent::Done;
    if (rewritten->chunked) {
      body = co_await relay_chunked(client, pending, upstream, stall);
    } else if (rewritten->content_length > 0) {
      body = co_await copy_exact(client, pending, upstream, rewritten->content_length, stall);
    }
    if (body != Sent::Done) co_return pending.client_failed() ? RequestEnd::ClientFailed : end_of(body);
    if (!rewritten->upgrade) continue;
    // The connection becomes a tunnel only when the upstream agrees; any other answer leaves it
    // an HTTP connection whose next requests pass every check.
    const ResponseFraming::Upgrade answer = co_await upgrade_answer(x);
    if (answer == ResponseFraming::Upgrade::Switched) {
      const Sent raw = co_await copy_raw(client, pending, upstream, stall);
      co_return pending.client_failed() ? RequestEnd::ClientFailed : end_of(raw);
    }
    if (answer == ResponseFraming::Upgrade::Waiting) co_return RequestEnd::Abandoned;
    x.framing.take_refusal();
  }
}

// The request direction on one upstream connection: relay, then wait (the response direction
// ends the exchange, which cancels the wait). A request cut short (the client ended inside its
// body, its framing broke) leaves the upstream waiting for the rest, so its sending side is shut
// down and the answers flow until it ends. Otherwise the upstream sees no end: every earlier
// answer comes through first, then the exchange ends (nginx, say, drops a request whose client
// has shut down its side as one that went away). A client whose stream failed can take no
// answer, and an upstream that stopped reading is given up: then the exchange ends at once.
template <class Client>
runtime::Task<void> request_direction(Client& client, Pending& pending, tcp::socket& upstream,
                                      const ForwardFacts& facts, const ConnectionLimits& limits, Exchange& x,
                                      RequestEnd& end) {
  end = co_await relay_requests(client, pending, upstream, facts, limits.head, limits.stall, x);
  if (end == RequestEnd::ClientFailed || end == RequestEnd::Stalled) co_return;
  if (end == RequestEnd::BodyBroken) {
    asio::error_code ignored;
    upstream.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    const bool answered = co_await until_answered(x);
    if (!answered) co_return;
    x.no_more_requests();
  }
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(kNoThrow);
}

// The response direction: the upstream's bytes to the client, unchanged, until the upstream
// ends, sends what isn't HTTP or what nobody asked for, or has given its last answer; watched on
// the way (where each answer begins and ends, the answer to an upgrade).
template <class Client>
runtime::Task<void> response_direction(tcp::socket& upstream, Client& client, Exchange& x,
                                       std::chrono::steady_clock::duration stall) {
  const PumpEnd end = co_await pump(upstream, client, kUntilTheEnd, x, stall);
  if (end == PumpEnd::SinkFailed) x.client_failed = true;
  if (end == PumpEnd::SinkStalled) x.stalled = true;
}

// Whether the client's next request may go to a new connection to the upstream, once the one
// before it has ended: the client can take another answer on its connection (each answer it has
// came whole, and none said the connection closes), nothing of the next request went up, and
// the client has sent some of it (one that sent nothing yet is let go with the upstream, as
// before: its end closes the connection). So an upstream that ended its connection after stray
// bytes, or between requests without a word, gets the next request on a new one; after an
// answer that said close, the client's connection ends too, as it expects.
template <class Client>
bool next_request_waits(Client& client, Pending& pending, const Exchange& x, RequestEnd end) {
  if (x.client_failed || x.stalled || pending.client_failed()) return false;
  if (!x.between_requests || !x.framing.client_can_take_more()) return false;
  if (end != RequestEnd::NextUpstream && end != RequestEnd::Abandoned) return false;
  if (pending.empty()) {
    // What the client sent meanwhile and the request direction hadn't read yet.
    const asio::mutable_buffer room = pending.prepare();
    const auto [ec, n] = read_now(client, room);
    if (ec == asio::error::would_block) {
      pending.commit(0);
    } else {
      (void)took_read(pending, ec, n);
    }
  }
  return !pending.empty();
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
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::error_code ignored;
  // The relay tries every read and write now and waits only when it would block (pump.hpp).
  socket_of(client).non_blocking(true, ignored);
  Pending pending(head_buffer);
  // One upstream connection after another: a connection the upstream ends (or that its last
  // answer said it would end) after whole answers, while the client's next request waits, is
  // followed by a new one to the same port for it (PHP's built-in server closes after every
  // answer, and a client may have sent its next request already).
  for (;;) {
    tcp::socket upstream(executor);
    const asio::error_code connect_error = co_await runtime::connect_loopback(upstream, port);
    if (connect_error) {
      // The caller answers with its page: the first request's, or a later one's after every
      // answer before it.
      co_return std::optional<Client>(std::move(client));
    }
    upstream.set_option(tcp::no_delay(true), ignored);
    upstream.non_blocking(true, ignored);

    Exchange x{ResponseFraming(), asio::steady_timer(executor), &upstream};
    RequestEnd end = RequestEnd::Abandoned;
    co_await (request_direction(client, pending, upstream, facts, limits, x, end) ||
              response_direction(upstream, client, x, limits.stall));
    // A side that stopped reading is given up, and so is the other: both are reset, so that
    // neither waits for bytes the first will never take (a plain close would keep them queued).
    const bool stalled = x.stalled || end == RequestEnd::Stalled;
    if (stalled) {
      upstream.set_option(asio::socket_base::linger(true, 0), ignored);
      socket_of(client).set_option(asio::socket_base::linger(true, 0), ignored);
    }
    // Whatever ended the exchange, the upstream's connection ends with it, before the client's.
    upstream.close(ignored);
    // A client that failed takes nothing more, and one given up is closed at once.
    if (x.client_failed || stalled) co_return std::nullopt;
    // An answer that isn't HTTP: the page says so. (Before the client's own failure is looked at:
    // the request direction, abandoned in a read of the client, counts that read as failed.)
    if (x.framing.not_http()) {
      co_await write_response_and_close(client, simple_response(502, "Bad Gateway", not_http_page()), limits.linger);
      co_return std::nullopt;
    }
    if (pending.client_failed() || end == RequestEnd::ClientFailed) co_return std::nullopt;
    if (next_request_waits(client, pending, x, end)) continue;
    // The client may still be sending (the request direction was abandoned, or refused a head):
    // the connection is closed the same way as after a page. A page goes only where the client
    // reads it as the answer to its request: after answers that each ended on their own, none
    // of which said the connection closes (a body that ran until the close would take the page
    // in).
    std::string last;
    if (!x.framing.client_can_take_more()) {
      // no page
    } else if (end == RequestEnd::Refused) {
      last = simple_response(400, "Bad Request", bad_request_page());
    } else if (end == RequestEnd::TooLarge) {
      last = simple_response(431, "Request Header Fields Too Large", head_too_large_page());
    } else if (end == RequestEnd::Misdirected) {
      last = simple_response(421, "Misdirected Request", misdirected_page());
    }
    co_await write_response_and_close(client, std::move(last), limits.linger);
    co_return std::nullopt;
  }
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
