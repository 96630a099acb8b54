#pragma once
// The HTTPS listener on 127.0.0.1 (HTTPS_LISTENER_SLOT, HTTPS_LAST_ERROR) and what happens to each
// connection it accepts.
//
// A connection's first bytes are read (each read within the hello time limit, at most 16384
// bytes in all) until they hold a whole ClientHello (client_hello.hpp); the handshake, that
// ClientHello included, ends within the handshake time limit of its first byte. Bytes that begin as plain
// HTTP does (a capital letter, where a TLS record begins with 22) are answered with the 400 page
// in plain HTTP, and the connection is closed as after any page. Without a server name that
// is_localhost_name admits, the connection is closed at once, without a reply. Otherwise:
//  - the name of an environment whose proxied service is a running Nginx or Apache that serves
//    HTTPS itself (the supervisor's pass-through table): the still-encrypted bytes, those read so
//    far first, are copied both ways to that server's HTTPS port until both directions end (an
//    error in either ends both). When that port refuses, the connection is terminated instead;
//  - every other name, "mail.localhost" and "phpmyadmin.localhost" always: TLS is terminated
//    here with the name's configuration (tls/server_config.hpp), the bytes read so far being
//    the first the TLS server sees, the handshake done by its deadline; then the requests
//    are served exactly as on the HTTP listener (connection.hpp) with the scheme "https".
// Failures are silent (the connection is closed), except a configuration that can't be built:
// "[quarvo] no certificate for {name}: {error}" on standard error.
//
// start_https_listener stops a running listener (and waits for it), binds the first free port of
// first..first+10 and records it; a failed start writes "Could not start HTTPS listener: {}",
// keeps the text in HTTPS_LAST_ERROR and answers 0. Connections outlive their listener.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/proxy_control.hpp"
#include "proxy/connection.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::proxy {

struct HttpsLimits {
  std::chrono::steady_clock::duration hello_read = std::chrono::seconds(10);  // each read of the ClientHello
  // The whole handshake, from the ClientHello's first byte to its completion.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  ConnectionLimits connection;
};

// The port bound, or 0 when no port could be bound.
runtime::Task<uint16_t> start_https_listener(uint16_t first);
// Takes the running HTTPS listener out of its slot and tells it to stop without waiting (the
// next start waits for it before it binds).
void stop_https_listener();

core::ListenerState https_listener_state();
std::optional<std::string> https_last_error();
void clear_https_last_error();

// One accepted HTTPS connection.
runtime::Task<void> handle_proxy_connection(tcp::socket client, uint16_t listener_port, HttpsLimits limits);

// The HTTPS port of the environment's proxied service when it is a running Nginx or Apache that
// serves HTTPS itself; else none.
std::optional<uint16_t> proxied_server_running(const records::Environment& env);

// Limits for the connections the listener accepts from now on (tests shorten them).
void set_https_limits(HttpsLimits limits);

}  // namespace quarvo::proxy
