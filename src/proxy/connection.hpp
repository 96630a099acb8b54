#pragma once
// One accepted proxy connection, from its first request head to its end. It runs as a task of
// its own on a strand of its own, started by the listener and never awaited.
//
// How a connection ends:
//  - no bytes within the head time of the connection's start, no whole head within the head time
//    of its first byte, a read error, or the client's end of stream before a complete head:
//    closed without a reply (the sending side shut down first, over TLS with a close
//    notification);
//  - a head refused for its framing (http_head.hpp): the 400 page;
//  - a head longer than the head limit (kHeadLimit): the 431 page;
//  - a shared tool's host name: the tool's 403 page for a client of another local user (the
//    proxy logs into the tools itself), the tool's page when it can't start (503) or doesn't
//    answer (502), else forwarded to it with the tool's credential;
//  - an environment's domain: forwarded to the port of its proxied service while the supervisor
//    has that service running, else (none, no port, stopped, starting, failed) the 502 page
//    without a connection; the 502 page too when nothing answers there;
//  - any other host name, or none: the 404 page listing the environments; while
//    environments.json is there but can't be read, the 503 page that says why instead;
//  - forwarded: as forward.hpp says.
// After a page the sending side is shut down and the connection closed once the client has ended,
// and at the latest when the linger time (from the page's first byte) has passed; nothing else
// the client sent is read as a request. Nothing is logged in any case.

#include <chrono>
#include <cstdint>
#include <string>

#include "proxy/forward.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::proxy {

// Serves one connection. `listener_port` and `listener_scheme` ("http" or "https") are the
// accepting listener's: they reach the upstream in X-Forwarded-Port/-Proto and the 404 page's
// links, and are the only difference between the listeners here.
runtime::Task<void> handle_http_connection(tcp::socket client, uint16_t listener_port,
                                           std::string listener_scheme, ConnectionLimits limits);
runtime::Task<void> handle_http_connection(tcp::socket client, uint16_t listener_port,
                                           std::string listener_scheme);

// The same over a client stream already set up: tcp::socket, or a TlsStream (tls_stream.hpp)
// after its handshake, whose requests are served exactly as plain HTTP's.
template <class Client>
runtime::Task<void> serve_http(Client client, uint16_t listener_port, std::string listener_scheme,
                               ConnectionLimits limits);

}  // namespace quarvo::proxy
