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
//
// A gate decides which of the bytes read may go on (the watch of the responses holds back the
// start of each answer until its status line has been read, and refuses one that isn't HTTP's);
// an OpenGate lets everything through. A gate may also say that nothing more is wanted of the
// source (the last answer an upstream connection will give is through): once everything before
// goes to the sink, the pump ends, and a wait for the source that is cancelled then (its socket's
// operations) is no failure. And a sink that takes nothing for the stall time (its reader
// stopped reading) ends the pump: waiting for the source has no limit, waiting for the sink has.

#include <chrono>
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
  SinkStalled,   // the sink took nothing for the stall time while bytes waited for it
  Refused,       // the gate refused what followed the bytes that went to the sink
  Finished,      // the gate wanted nothing more, and everything before went to the sink
};

inline constexpr uint64_t kUntilTheEnd = std::numeric_limits<uint64_t>::max();

// A gate is told every run of bytes as it is read (`read`), in order, and that the source ended
// (`ended`). `held_back`: how many of the last bytes read may not go on yet; `refused`: those
// never go, and the pump ends with Refused once everything before them has gone; `finished`:
// nothing more is wanted of the source.
struct OpenGate {
  void read(std::string_view) {}
  size_t held_back() const { return 0; }
  bool refused() const { return false; }
  bool finished() const { return false; }
  void ended() {}
};

// Moves `count` bytes (or everything, with kUntilTheEnd) from `source` to `sink`, never reading
// more than the count, as far as `gate` lets them go.
template <class Source, class Sink, class Gate>
runtime::Task<PumpEnd> pump(Source& source, Sink& sink, uint64_t count, Gate& gate,
                            std::chrono::steady_clock::duration stall) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  ByteBuffer sending;  // read, going to the sink
  ByteBuffer filling;  // read while `sending` goes
  PieceSize piece;
  uint64_t left = count;  // not yet read
  bool source_open = true;
  asio::steady_timer stalled(co_await asio::this_coro::executor);
  auto last_taken = std::chrono::steady_clock::now();  // the sink's last progress
  // Of what `sending` holds, what the gate lets go now: the bytes it holds back are the last
  // ones read, at the end of `filling` and then of `sending`.
  const auto sendable = [&] {
    const size_t held = gate.held_back();
    const size_t buffered = sending.size() + filling.size();
    return held >= buffered ? size_t{0} : std::min(sending.size(), buffered - held);
  };
  const auto took = [&](size_t n) {
    filling.commit(n);
    piece.took(n);
    if (left != kUntilTheEnd) left -= n;
    gate.read(filling.view().substr(filling.size() - n));
  };
  for (;;) {
    bool progressed = false;
    if (sending.empty() && !filling.empty()) std::swap(sending, filling);
    const bool held = sendable() > 0 || unsent(sink);
    if (!held && gate.refused()) co_return PumpEnd::Refused;
    if (!held) {
      const bool buffered = !sending.empty() || !filling.empty();  // bytes the gate holds back
      if (left == 0 && !buffered) co_return PumpEnd::Done;
      if (gate.finished() && !buffered) co_return PumpEnd::Finished;
      if (!source_open) {
        if (!buffered) co_return PumpEnd::SourceEnded;
        gate.ended();
        if (gate.refused()) continue;
        co_return PumpEnd::SourceEnded;
      }
      // Nothing for the sink: the source's next bytes, with the stream's own read, which Asio
      // tries at once only when the read before it left bytes behind (no read that finds
      // nothing, no re-arming of the reactor, for an answer at a time).
      const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.next(), left));
      const auto [ec, n] = co_await read_some(source, asio::buffer(filling.prepare(size), size));
      if (!ec && n > 0) {
        took(n);
      } else if (ec == asio::error::eof || (!ec && n == 0)) {
        source_open = false;
      } else if (!gate.finished()) {
        co_return PumpEnd::SourceFailed;
      }
      last_taken = std::chrono::steady_clock::now();  // the sink had nothing to take meanwhile
      progressed = true;
    } else if (source_open && left > 0 && filling.size() < kLargePiece && !gate.refused()) {
      // The sink has something: what the source has now, read while it takes that.
      const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.next(), left));
      const auto [ec, n] = read_now(source, asio::buffer(filling.prepare(size), size));
      if (!ec && n > 0) {
        took(n);
        progressed = true;
      } else if (ec == asio::error::eof || (!ec && n == 0)) {
        source_open = false;  // what it sent still goes to the sink
      } else if (ec != asio::error::would_block) {
        co_return PumpEnd::SourceFailed;
      }
    }
    if (sending.empty() && !filling.empty()) std::swap(sending, filling);
    const size_t ready = sendable();
    if (ready > 0 || unsent(sink)) {
      const auto [ec, n] = write_now(sink, sending.view().substr(0, ready));
      if (!ec) {
        sending.consume(n);
        progressed = true;
        last_taken = std::chrono::steady_clock::now();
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
    // ready first; either way no longer than the stall time from its last progress. (Asio
    // re-arms the reactor for a wait, so readiness that came meanwhile isn't missed.)
    stalled.expires_at(last_taken + stall);
    const bool can_read = source_open && left > 0 && filling.size() < kLargePiece && !gate.refused();
    if (!can_read) {
      auto ready_or_not = co_await (socket_of(sink).async_wait(tcp::socket::wait_write, kNoThrow) ||
                                    stalled.async_wait(kNoThrow));
      if (ready_or_not.index() == 1) co_return PumpEnd::SinkStalled;
      if (std::get<0>(std::get<0>(ready_or_not))) co_return PumpEnd::SinkFailed;
    } else {
      auto ready_or_not = co_await (socket_of(source).async_wait(tcp::socket::wait_read, kNoThrow) ||
                                    socket_of(sink).async_wait(tcp::socket::wait_write, kNoThrow) ||
                                    stalled.async_wait(kNoThrow));
      if (ready_or_not.index() == 2) co_return PumpEnd::SinkStalled;
      if (ready_or_not.index() == 0 && std::get<0>(std::get<0>(ready_or_not)) && !gate.finished()) {
        co_return PumpEnd::SourceFailed;
      }
      if (ready_or_not.index() == 1 && std::get<0>(std::get<1>(ready_or_not))) co_return PumpEnd::SinkFailed;
    }
  }
}

}  // namespace quarvo::proxy
