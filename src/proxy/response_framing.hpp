#pragma once
// What the proxy follows of the responses it copies back to the client: where each one ends
// (RFC 9112 section 6.3), so that it knows the status of the answer to a request that asked for
// an upgrade, and that each answer begins as HTTP/1.x does. The responses themselves are copied
// byte for byte, unchanged; this watches them as they are read, before they go on. Pure: the
// forwarding (forward.cpp) feeds it what it reads.
//
// Only a 101 answer to a request that asked for an upgrade switches the connection to a raw
// tunnel; any other final answer refuses the upgrade, and the client's next bytes are read as
// requests with every check. A response whose head the proxy can't read by the same rules as a
// request head (field lines, Content-Length), or whose chunked body breaks, or a 101 to a
// request that didn't ask for one, or a 2xx to CONNECT, or a body that runs until the close,
// stops the watch for good: the rest is copied unwatched until the upstream ends, no further
// request goes to that connection, and every later upgrade counts as refused (never a tunnel on
// a guess).
//
// The forwarding sends a request only once the answer before it is complete (complete(), from
// busy()), so the watch always knows which request an answer is for. Bytes that come when every
// answer is complete (a body sent with the answer to a HEAD or a 204, say) answer nothing: they
// are refused (stray) and end that upstream connection; none of them reaches the client. An
// answer that says the upstream closes after it (Connection: close, or HTTP/1.0 without
// keep-alive) is the last that connection gives.
//
// While it watches, the start of each answer waits until its status line shows HTTP/1.x with a
// status of three digits (held_back); an answer that begins otherwise (an echo of the request,
// bare HTML, a status of four digits) is refused whole (not_http): none of it goes to the client,
// which gets the proxy's 502 page instead.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "proxy/http_head.hpp"

namespace quarvo::proxy {

// The longest response head the watch reads, as for a request head (Nginx's own proxy gives up
// at 8 KiB by default); a longer one stops the watch. A chunked body's lines have their own
// limits (http_head.hpp).
inline constexpr size_t kResponseHeadLimit = kHeadLimit;

class ResponseFraming {
 public:
  enum class Upgrade {
    None,      // no upgrade asked, or its refusal taken
    Waiting,   // an upgrade request has gone upstream and its final answer hasn't come
    Switched,  // it was answered 101: the connection is a tunnel from here on
    Refused,   // it was answered with another final status (or the watch stopped)
  };

  // A request whose head is about to go upstream, in the order they go.
  void request_sent(const RewrittenHead& request);
  // The upstream's bytes, in order, as they are read.
  void observe(std::string_view bytes);
  // The upstream ended its stream: the start of an answer that hasn't shown its status line by
  // then never will.
  void source_ended();

  // How many of the last bytes observed may not go to the client yet: the start of an answer
  // whose status line hasn't come whole; once not_http, every byte from that answer's start on.
  size_t held_back() const;
  // An answer began with something that isn't an HTTP/1.x status line.
  bool not_http() const { return not_http_; }
  // Bytes came when every answer was complete: they, and all after them, never go on.
  bool stray() const { return stray_; }
  // not_http or stray: what is held back from that point on never goes to the client.
  bool refused() const { return not_http_ || stray_; }
  // Some request still waits for its answer, or an answer is still coming; false once the watch
  // has stopped. An upgrade request goes upstream only once nothing is, so that no byte of an
  // earlier answer can be taken for its 101.
  bool busy() const;

  Upgrade upgrade() const { return upgrade_; }
  // After a Refused: the request direction has taken it and reads requests again.
  void take_refusal() {
    if (upgrade_ == Upgrade::Refused) upgrade_ = Upgrade::None;
  }
  // False once the watch has stopped: an unreadable response, a tunnel, or a body that runs until
  // the upstream closes (nothing after it can be told apart).
  bool watching() const { return state_ != State::Stopped; }

  // Every answer asked for has come whole, and the watch still follows the connection.
  bool complete() const { return watching() && !busy(); }
  // The connection can take another request: complete, and no answer said it was the last.
  bool reusable() const { return complete() && !closing_; }
  // Complete, and the last answer said the upstream closes after it: the connection is used up.
  bool used_up() const { return complete() && closing_; }
  // What the client has of the answers lets it take another on the same connection: each came
  // whole with an end of its own (a length, chunks, or none), none said the connection closes
  // (the client then closes it after that answer, and would send what it still waits for again),
  // and nothing came that isn't HTTP. Stray bytes aside, which never go on.
  bool client_can_take_more() const { return !closing_ && !not_http_ && (complete() || stray_); }

 private:
  enum class State { Head, Length, Chunked, Stopped };
  struct Sent {
    bool head_method = false;
    bool connect_method = false;
    bool upgrade = false;
  };
  // Advances over `bytes` (which follow what was taken before); answers how many it took.
  size_t advance(std::string_view bytes);
  void read_head(std::string_view head);
  void stop();

  State state_ = State::Head;
  bool status_read_ = false;  // the status line of the answer in carry_ is HTTP/1.x
  bool not_http_ = false;
  bool stray_ = false;
  bool closing_ = false;  // a final answer said the upstream closes after it
  size_t refused_bytes_ = 0;  // once refused: the bytes from the refused point on
  Upgrade upgrade_ = Upgrade::None;
  std::deque<Sent> sent_;
  std::string carry_;  // the start of a head or a chunk line that hasn't ended yet
  uint64_t left_ = 0;  // of a Content-Length body
  ChunkedBody chunked_;
};

}  // namespace quarvo::proxy
