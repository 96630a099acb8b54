#pragma once
// The HTTP client (libcurl): GET and HEAD over HTTP and HTTPS with a time limit for the whole
// request (or none, for downloads that only a stop ends), a limit on redirects in a row, a fixed
// User-Agent and extra request headers (a Range, say). The body is collected whole or handed over
// chunk by chunk as it arrives.
//
// A request that gets no response (name resolution, connection, TLS, the time limit, too many
// redirects, a refused redirect) fails as a whole: the Result's error is the client's
// description. Once the head of the final response has arrived the request gives a Response,
// whose `body_error` tells a body that broke off (connection dropped, time limit) from one read
// to its end.
//
// TLS certificates and host names are always verified. Redirects stay within http and https, and
// a request that began with https never follows a redirect to http.
//
// A client holds settings only: every request opens its own connection, nothing is shared
// between requests, and one client may be used by several tasks at once.
//
// Every connection must be made within the connect limit (20 s; name resolution, TCP and TLS
// handshakes), so that a host that drops packets fails the request then rather than at the
// system's limit of minutes; the whole request's limit stays as it is.
//
// `send` runs the request on the runtime without holding a thread: one driver of libcurl's multi
// interface, on a strand of its own, watches every request's sockets and timers, so any number
// of requests run at once. The awaiting task resumes on its own executor. Cancelling it (a stop,
// a time limit that ran out) ends the request at once: the connection is closed and the task's
// wait ends with operation_aborted. The request's callbacks (on_head, on_body, on_progress) run
// on the driver's strand: they must return quickly and never block.
// `open` runs it the same way and hands the body over piece by piece as the caller asks for it
// (BodyStream), for a caller that does slow work with each piece, such as writing it to a file
// on the blocking pool.
// `send_blocking` runs the same request on the calling thread (for work already on the blocking
// pool), never for longer than the time limit, which it needs (nothing could stop it otherwise).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::string user_agent;                        // sent on every request
  // The whole request: connecting to the last byte. None: no limit on the request as a whole
  // (a download of any length on any line), which then ends only at a stop of its task; the
  // connect limit still holds, and send_blocking refuses it.
  std::optional<std::chrono::milliseconds> time_limit{std::chrono::milliseconds(30'000)};
  long max_redirects = 8;                        // followed in a row; one more fails the request
  // A PEM file of the certificate authorities to trust instead of the system's (tests use it for
  // a local HTTPS server); empty: the system's. Verification itself is never turned off.
  std::string ca_file;
  // A PEM file of further certificate authorities, trusted besides those above (the installer
  // takes it from QUARVO_EXTRA_CA_FILE, so that tests can reach a local HTTPS server with a CA of
  // their own). It only adds trust: verification stays on. Empty: nothing added.
  std::string extra_ca_file;
  // Host names that are reached at 127.0.0.1, on the port the address names, whatever the
  // system's resolver says of them (ASCII case ignored): the local sites' ".localhost" names.
  // TLS still checks the certificate against the name.
  std::vector<std::string> loopback_hosts;
  // Making each connection: resolving the name and the TCP and TLS handshakes.
  std::chrono::milliseconds connect_limit{20'000};
};

enum class Method { Get, Head };

// The head of the final response (after the redirects that were followed).
struct ResponseHead {
  long status = 0;
  Headers headers;          // in arrival order; names as the server wrote them
  std::string url;          // the address that answered
  std::optional<uint64_t> content_length;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;  // added to the request as given ("Range", "bytes=0-0")
  // Called once when the head of the final response has arrived. Returning false ends the
  // request there: no body is read and the Response has an empty body and no body error.
  std::function<bool(const ResponseHead&)> on_head;
  // When set, the body goes here chunk by chunk instead of into Response::body. Returning false
  // ends the request; the Response then has the body error "stopped by the receiver".
  std::function<bool(std::string_view)> on_body;
  // Called now and then with the bytes received so far and the expected total (0: unknown).
  std::function<void(uint64_t received, uint64_t total)> on_progress;
};

struct Response {
  ResponseHead head;
  std::string body;                       // empty when on_body took it, or for HEAD
  std::optional<std::string> body_error;  // the body broke off: the client's description

  long status() const { return head.status; }
};

// What `open` holds of the body while its reader is away; past it the transfer waits for the
// reader (the server is made to wait too), so a slow reader costs memory up to this and no more.
inline constexpr size_t kBodyBuffer = size_t{1} << 20;

// The final response of `Client::open`: its head, and its body as it arrives. One reader at a
// time; moved, never shared. Destroying it before the body's end ends the transfer (the
// connection is closed).
class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept = default;
  BodyStream& operator=(BodyStream&&) noexcept = default;
  ~BodyStream();

  const ResponseHead& head() const { return head_; }
  long status() const { return head_.status; }

  // What has arrived of the body since the last call (about kBodyBuffer bytes at most; waits when
  // nothing has), none once the whole body has been handed over, or the client's description of a
  // body that broke off (connection dropped, time limit). Cancelling the awaiting task ends the
  // transfer at once; the wait ends with operation_aborted. A plain function: the task holds the
  // transfer, not this object.
  runtime::Task<Result<std::optional<std::string>>> next();

  // Made by Client::open: a Transfer is the request on the driver, known to the client alone.
  struct Transfer;
  BodyStream(ResponseHead head, std::shared_ptr<Transfer> transfer)
      : head_(std::move(head)), transfer_(std::move(transfer)) {}

 private:
  ResponseHead head_;
  std::shared_ptr<Transfer> transfer_;
};

class Client {
 public:
  // A client with these settings. Fails with the HTTP library's own description when it can't
  // be set up (the library can't start, or has no TLS support).
  static Result<Client> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends the request on the runtime (see above). A plain function: the returned task holds a
  // copy of the settings, so the client may go away before it is awaited.
  runtime::Task<Result<Response>> send(Request request) const;
  // Sends the request on the runtime and answers once the head of the final response has
  // arrived, with the body to read (BodyStream); the request's callbacks are not used. A request
  // that gets no response fails as `send` does.
  runtime::Task<Result<BodyStream>> open(Request request) const;
  // `send` on the calling thread (for work already on the blocking pool).
  Result<Response> send_blocking(const Request& request) const;

  // A GET or a HEAD of the URL with these headers, the body collected.
  runtime::Task<Result<Response>> get(std::string url, Headers headers = {}) const;
  runtime::Task<Result<Response>> head(std::string url, Headers headers = {}) const;

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// The standard reason phrase of a status code ("Service Unavailable" for 503), or
// "<unknown status code>".
std::string_view status_reason(long status);

}  // namespace quarvo::net
