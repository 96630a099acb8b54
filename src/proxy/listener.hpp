#pragma once
// The proxy's listeners on 127.0.0.1 (IPv4 only) and the slot that records the running HTTP
// listener (HTTP_PROXY_SLOT).
//
// restart_http_proxy is called once by the start-up task with the proxyPort setting, and by
// system_set_settings whenever a change alters it: it stops the running listener and waits for
// it, then binds the first port of proxyPort..proxyPort+10 that can be bound and starts the
// accept loop as a task, recorded in the slot with the port it bound. The listener counts as
// running exactly while a task is recorded; readers (env_url, system_info) use its port only
// then. A failed restart leaves the slot empty and writes "Could not start proxy: ..." to
// standard error. Connections outlive the listener that accepted them.
//
// bind_loopback and stop_listener serve the HTTPS listener in the same way.

#include <cstdint>
#include <memory>

#include "core/proxy_control.hpp"
#include "proxy/forward.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::proxy {

struct BoundListener {
  tcp::acceptor acceptor;
  uint16_t port = 0;
};

// The first port from `first` to first+10 (at most 65535) that a listener can be bound to at
// 127.0.0.1, backlog 128. A port in use, or one the system denies, moves on to the next; any
// other error ends the search. Fails with "Couldn't listen on ports {first}–{last}: {error}",
// naming the whole range and the last error.
Result<BoundListener> bind_loopback(uint16_t first);

// Tells a listener task to stop and waits until it has ended; nothing with none.
runtime::Task<void> stop_listener(std::shared_ptr<runtime::StoppableTask> task);

// The accept loop of the HTTP listener: every accepted connection becomes a task of its own on
// a strand of its own (handle_http_connection with the bound port and "http"), neither awaited
// nor kept. An accept error pauses 50 ms. Ends only when its task is told to stop.
runtime::Task<void> http_accept_loop(tcp::acceptor listener, uint16_t port);

// Stops the running HTTP listener (and waits for it), then listens from `first`. Never fails
// towards the caller.
runtime::Task<void> restart_http_proxy(uint16_t first);

// Takes the running listener out of the slot and tells it to stop without waiting; the next
// restart waits for it before binding, so it never finds its own old listener on a port.
void cancel_http_proxy();

// A copy of HTTP_PROXY_SLOT: whether a listener runs, and its port.
core::ListenerState http_proxy_state();

// The proxy control that src/app installs (core/proxy_control.hpp): both listeners (the HTTPS
// one in https.hpp).
core::ProxyControl& proxy_control();

}  // namespace quarvo::proxy
