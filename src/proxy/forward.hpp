#pragma once
// Forwarding a routed connection to its upstream on 127.0.0.1, and the few stream steps the
// connection shares with it.
//
// Two directions run at once inside the connection's task (on its strand): the request direction
// finds each request head, checks and rewrites it (http_head.hpp) and relays its body by its
// framing, each chunked line checked before it is written, so that it can find the next head;
// the response direction copies everything the upstream sends back to the client unchanged,
// watching where each response ends and that each begins as HTTP/1.x does
// (response_framing.hpp). Requests go upstream one at a time, as RFC 9112 section 9.3.2 asks of
// a server that reads ahead: the next one only once every answer before it is complete (PHP's
// built-in server drops a connection that brings a second request before it has answered the
// first). Every request of one client connection goes to the same upstream port; a later
// request whose Host names another place than the first one's, or that has no Host, isn't
// passed on. A request that asks for an upgrade (a WebSocket handshake) is relayed like any
// other, then the request direction waits for its answer: a 101 turns it into a plain byte copy;
// any other answer leaves the connection as it was, its next requests read and checked as every
// request is.
//
// An upstream connection can end while the client's connection goes on: when the upstream ends
// its stream after whole answers (or its last answer said it would close, or it sent bytes
// nobody asked for: those are dropped), and the client has already sent some of its next
// request, that request goes to a new connection to the same port (a refused one gets the
// caller's page, as the first request would).
//
// How a forwarding ends:
//  - the upstream ends its stream, or reading it fails, and no next request waits: the client's
//    sending side is shut down and the forwarding ends, abandoning a request still being relayed
//    (what the client still sends is read and dropped for a moment, then the connection closes);
//  - the client fails (a read or a write on it fails: a reset, a broken TLS session), also while
//    a write to it waits: the forwarding ends at once and both connections are closed, so the
//    upstream learns at once that nobody reads its answer;
//  - the client ends its stream between requests: once every answer is through, both connections
//    close (the upstream never sees the client's end while it answers: nginx would take it for a
//    client that went away);
//  - the client ends its stream inside a body, a body's framing is broken (nothing of the line
//    that broke it is written), a later head isn't whole within the head time of its first byte,
//    or writing the upstream fails: the upstream's sending side is shut down and the responses
//    still flow until it ends, then the connection closes;
//  - a later head is refused for its framing, has no Host, runs past the head limit, or names
//    another host than the first request (none of it is written): once every answer before it is
//    through, the client gets the 400, the 431 or the 421 page, and the connection closes;
//  - an answer begins with something that isn't an HTTP/1.x status line: none of it is passed
//    on, the upstream's connection is closed and the client gets the 502 page;
//  - a write to either side takes nothing for the stall time while bytes wait for it (its
//    reader stopped reading): both connections are closed at once.
// Whichever ends, both connections are closed when the forwarding ends: the upstream's as soon
// as the directions are over, the client's after the linger at most. Between requests, and in a
// tunnel with nothing to send, neither direction has an idle time limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/stream.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::proxy {

// How long a connection keeps reading (and discarding) what the client still sends once its last
// response or page is written and its sending side shut down, before it is closed: closing with
// unread data resets the connection, and on Windows a reset throws away what the client had
// received but not yet read.
inline constexpr std::chrono::milliseconds kDefaultLinger{2000};

struct ConnectionLimits {
  // The first request head must begin within this time of the connection's start, and every
  // request head, the first and each later one, must be whole within this time of its first
  // byte; else the connection is closed without a reply.
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  std::chrono::steady_clock::duration linger = kDefaultLinger;
  // A write to either side that takes nothing of what waits for it for this long (its reader
  // stopped reading) ends the connection (pump.hpp). Several minutes: a slow reader still
  // takes something.
  std::chrono::steady_clock::duration stall = std::chrono::minutes(5);
};

// What the forwarding tells the upstream of each request, and the route it is bound to.
struct ForwardFacts {
  uint16_t listener_port = 0;       // in X-Forwarded-Port
  std::string listener_scheme;      // "http" or "https", in X-Forwarded-Proto
  std::string authorization;        // non-empty: replaces the Authorization of every request
  std::string client_address;       // the client's address, in X-Forwarded-For
  std::string routing_host;         // the first request's (parse_request_head); a later Host must match
};

// Connects to the port's listener of this user on 127.0.0.1 or [::1] (runtime/loopback.hpp) and
// relays the exchange until it is over. `head_buffer` holds the first request head and whatever
// the client sent after it so far. Answers none once the exchange has run (the client has been
// used), or the client when the upstream couldn't be reached, for the first request or for a
// later one that needed a new connection (every answer before it through), so that the caller
// can answer with a page. A non-empty
// `facts.authorization` replaces the Authorization of every request (the proxy's login to a
// shared tool). `Client` is tcp::socket or a TlsStream (tls_stream.hpp).
template <class Client>
runtime::Task<std::optional<Client>> forward_request(std::string head_buffer, Client client, uint16_t port,
                                                     ForwardFacts facts, ConnectionLimits limits);

// Writes a whole response, shuts down the sending side and reads what the client still sends
// until it closes, all within `linger`, before the caller closes the connection. Every failure is
// ignored.
template <class Client>
runtime::Task<void> write_response_and_close(Client& client, std::string response,
                                             std::chrono::steady_clock::duration linger);

}  // namespace quarvo::proxy
