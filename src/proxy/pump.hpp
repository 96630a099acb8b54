#pragma once
// Moving bytes from one stream to another, unchanged, as each side is ready: the relay of bodies
// and responses (forward.hpp) and of pass-through connections (https.cpp).
//
// Both sides are driven by their readiness: what the source has is read while the sink takes
// what was read before, into two buffers of up to a large piece each (relay_buffer.hpp), and the
// task waits only when neither side can go on; with nothing for the sink, it waits in the
// source's own read, as a plain relay would. So a large body never waits for one side while
// the other could move, and a write goes out when the sink has room for much of a piece, not at
// every 64 KiB it frees (each such write cost a turn of the event loop).
//
// A stream (stream.hpp, tls_stream.hpp) answers read_some, read_now, write_now, unsent and
// socket_of; its sockets must be in non-blocking mode.

#include <cstdint>
#include <limits>
#include <string_view>

#include "proxy/relay_buffer.hpp"
#include "proxy/stream.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::proxy {

enum class PumpEnd {
  Done,          // the whole count went to the sink
  SourceEnded,   // the source ended first (everything it sent went to the sink)
  SourceFailed,  // reading the source failed, or the pump was cancelled
  SinkFailed,    // writing the sink failed
};

inline constexpr uint64_t kUntilTheEnd = std::numeric_limits<uint64_t>::max();

// Moves `count` bytes (or everything, with kUntilTheEnd) from `source` to `sink`, never reading
// more than the count; `seen` is called with each run of bytes once the sink has taken it.
template <class Source, class Sink, class Seen>
runtime::Task<PumpEnd> pump(Source& source, Sink& sink, uint64_t count, Seen seen) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  ByteBuffer sending;  // read, going to the sink
  ByteBuffer filling;  // read while `sending` goes
  PieceSize piece;
  uint64_t left = count;  // not yet read
  bool source_open = true;
  for (;;) {
    bool progressed = false;
    const bool held = !sending.empty() || !filling.empty() || unsent(sink);
    if (!held) {
      if (left == 0) co_return PumpEnd::Done;
      if (!source_open) co_return PumpEnd::SourceEnded;
      // Nothing for the sink: the source's next bytes, with the stream's own read, which Asio
      // tries at once only when the read before it left bytes behind (no read that finds
      // nothing, no re-arming of the reactor, for an answer at a time).
      const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.next(), left));
      const auto [ec, n] = co_await read_some(source, asio::buffer(filling.prepare(size), size));
      if (!ec && n > 0) {
        filling.commit(n);
        piece.took(n);
        if (left != kUntilTheEnd) left -= n;
      } else if (ec == asio::error::eof || (!ec && n == 0)) {
        source_open = false;
      } else {
        co_return PumpEnd::SourceFailed;
      }
      progressed = true;
    } else if (source_open && left > 0 && filling.size() < kLargePiece) {
      // The sink has something: what the source has now, read while it takes that.
      const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.next(), left));
      const auto [ec, n] = read_now(source, asio::buffer(filling.prepare(size), size));
      if (!ec && n > 0) {
        filling.commit(n);
        piece.took(n);
        if (left != kUntilTheEnd) left -= n;
        progressed = true;
      } else if (ec == asio::error::eof || (!ec && n == 0)) {
        source_open = false;  // what it sent still goes to the sink
      } else if (ec != asio::error::would_block) {
        co_return PumpEnd::SourceFailed;
      }
    }
    if (sending.empty() && !filling.empty()) std::swap(sending, filling);
    if (!sending.empty() || unsent(sink)) {
      const auto [ec, n] = write_now(sink, sending.view());
      if (!ec) {
        if (n > 0) seen(sending.view().substr(0, n));
        sending.consume(n);
        progressed = true;
      } else if (ec != asio::error::would_block) {
        co_return PumpEnd::SinkFailed;
      }
    }
    if (progressed) continue;
    if (!piece.large()) {
      sending.shrink_when_empty(kIdleBuffer);
      filling.shrink_when_empty(kIdleBuffer);
    }
    // The sink is full: wait for it when nothing more can be read, else for whichever side is
    // ready first. (Asio re-arms the reactor for a wait, so readiness that came meanwhile isn't
    // missed.)
    const bool can_read = source_open && left > 0 && filling.size() < kLargePiece;
    if (!can_read) {
      auto [ec] = co_await socket_of(sink).async_wait(tcp::socket::wait_write, kNoThrow);
      if (ec) co_return PumpEnd::SinkFailed;
    } else {
      auto ready = co_await (socket_of(source).async_wait(tcp::socket::wait_read, kNoThrow) ||
                             socket_of(sink).async_wait(tcp::socket::wait_write, kNoThrow));
      if (ready.index() == 0 && std::get<0>(std::get<0>(ready))) co_return PumpEnd::SourceFailed;
      if (ready.index() == 1 && std::get<0>(std::get<1>(ready))) co_return PumpEnd::SinkFailed;
    }
  }
}

}  // namespace quarvo::proxy
