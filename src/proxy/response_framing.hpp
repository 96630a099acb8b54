#pragma once
// What the proxy follows of the responses it copies back to the client: where each one ends
// (RFC 9112 section 6.3), so that it knows the status of the answer to a request that asked for
// an upgrade. The responses themselves are still copied byte for byte, unchanged; this only
// watches them go by. Pure: the forwarding (forward.cpp) feeds it what it copies.
//
// Only a 101 answer to a request that asked for an upgrade switches the connection to a raw
// tunnel; any other final answer refuses the upgrade, and the client's next bytes are read as
// requests with every check. A response whose head the proxy can't read by the same rules as a
// request head (field lines, Content-Length), or whose chunked body breaks, or a 101 to a
// request that didn't ask for one, or a 2xx to CONNECT, stops the watch for good: the rest is
// copied unwatched, and every later upgrade counts as refused (never a tunnel on a guess).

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
  // The upstream's bytes, in order, as they are copied to the client.
  void observe(std::string_view bytes);

  Upgrade upgrade() const { return upgrade_; }
  // After a Refused: the request direction has taken it and reads requests again.
  void take_refusal() {
    if (upgrade_ == Upgrade::Refused) upgrade_ = Upgrade::None;
  }
  // False once the watch has stopped: an unreadable response, a tunnel, or a body that runs until
  // the upstream closes (nothing after it can be told apart).
  bool watching() const { return state_ != State::Stopped; }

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
  Upgrade upgrade_ = Upgrade::None;
  std::deque<Sent> sent_;
  std::string carry_;  // the start of a head or a chunk line that hasn't ended yet
  uint64_t left_ = 0;  // of a Content-Length body
  ChunkedBody chunked_;
};

}  // namespace quarvo::proxy
