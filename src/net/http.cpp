#include "net/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quarvo::net {
namespace {

// curl_global_init once per process; its outcome is kept.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Stream;

// One transfer: its easy handle and what it collects while curl runs it. The request and the
// settings it points at outlive it.
struct Transfer {
  Stream* stream = nullptr;  // set for a request of `open`: the body goes to its reader
  const Request* request = nullptr;
  const ClientOptions* options = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = nullptr;
  // The header block being read.
  long block_status = 0;
  Headers block_headers;
  // The final response's head, once it is complete.
  bool have_head = false;
  ResponseHead head;
  std::string body;
  bool stopped_at_head = false;
  bool stopped_by_receiver = false;
  bool saw_redirect = false;
  std::string last_location;
};

using HeadCompletion = std::move_only_function<void(asio::error_code, Result<ResponseHead>)>;
using PieceCompletion = std::move_only_function<void(asio::error_code, Result<std::optional<std::string>>)>;

// What a request of `open` keeps for its reader: the head's waiter until the head is handed over,
// then the body that has arrived and not been read, and the reader's waiter while it waits. Only
// ever touched on the driver's strand (curl's callbacks run there too).
struct Stream {
  HeadCompletion head_waiter;
  bool head_given = false;
  std::string buffer;
  bool paused = false;  // the write callback held curl back: the buffer was full
  bool ended = false;   // the transfer is over (finished, failed or cancelled)
  std::optional<std::string> error;  // why the body broke off
  PieceCompletion piece_waiter;
};

// Hands the head to the reader of `open` (once).
void give_head(Stream& s, Result<ResponseHead> head) {
  s.head_given = true;
  if (!s.head_waiter) return;
  auto waiter = std::move(s.head_waiter);
  s.head_waiter = nullptr;
  waiter(asio::error_code(), std::move(head));
}

// Hands the waiting reader what there is: the buffer, else the end or the body's error. False
// when there is nothing to hand over yet (the reader keeps waiting).
bool give_piece(Stream& s) {
  if (!s.piece_waiter) return false;
  Result<std::optional<std::string>> piece = std::optional<std::string>();
  if (!s.buffer.empty()) {
    piece = std::optional<std::string>(std::exchange(s.buffer, std::string()));
  } else if (!s.ended) {
    return false;
  } else if (s.error) {
    piece = fail(*s.error);
  }
  auto waiter = std::move(s.piece_waiter);
  s.piece_waiter = nullptr;
  waiter(asio::error_code(), std::move(piece));
  return true;
}

long parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  int digits = 0;
  for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits) {
    status = status * 10 + (line[i] - '0');
  }
  return digits == 3 ? status : 0;
}

void finish_head(Transfer& t) {
  t.head.status = t.block_status;
  t.head.headers = std::move(t.block_headers);
  t.block_headers.clear();
  char* url = nullptr;
  if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    t.head.url = url;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t.head.content_length = static_cast<uint64_t>(length);
  }
  t.have_head = true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (t.have_head) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t.block_status = parse_status_line(line);
    t.block_headers.clear();
    return n;
  }
  if (!line.empty()) {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t.block_headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(util::trim(line.substr(colon + 1))));
    }
    return n;
  }
  // The end of a header block: an interim answer, a redirect that is followed, or the head of
  // the final response.
  if (t.block_status < 200) return n;
  if (is_redirect(t.block_status)) {
    for (const auto& [name, value] : t.block_headers) {
      if (util::ascii_iequals(name, "location")) {
        t.saw_redirect = true;
        t.last_location = value;
        return n;
      }
    }
  }
  finish_head(t);
  if (t.stream != nullptr) {
    give_head(*t.stream, t.head);
    return n;
  }
  if (t.request->on_head && !t.request->on_head(t.head)) {
    t.stopped_at_head = true;
    return 0;  // ends the transfer
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.have_head) return n;  // the body of an answer that isn't the final one
  if (t.stream != nullptr) {
    Stream& s = *t.stream;
    if (s.buffer.size() >= kBodyBuffer) {
      // Curl keeps this data and hands it over again once the reader has made room.
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s.buffer.append(data, n);
    give_piece(s);
    return n;
  }
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.stopped_by_receiver = true;
      return 0;
    }
    return n;
  }
  t.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.have_head && t.request->on_progress) {
    t.request->on_progress(static_cast<uint64_t>(received), static_cast<uint64_t>(total));
  }
  return 0;
}

// Adds the authorities of a PEM file to those the connection already trusts.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

const char* const kOutOfMemory = "The HTTP client couldn't start a request (out of memory).";

// Sets up the transfer's easy handle for its request and settings.
Status prepare(Transfer& t) {
  const Request& request = *t.request;
  const ClientOptions& options = *t.options;
  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail(std::string(kOutOfMemory));
  CURL* h = t.easy.get();
  t.handle = h;

  const bool secure = util::ascii_lower(std::string_view(request.url).substr(0, 8)) == "https://";
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* more = curl_slist_append(t.headers.get(), line.c_str());
    if (more == nullptr) return fail(std::string(kOutOfMemory));
    (void)t.headers.release();
    t.headers.reset(more);
  }

  for (const std::string& host : options.loopback_hosts) {
    // "HOST::127.0.0.1:": that host on any port, connected to at 127.0.0.1 on the same port.
    const std::string entry = util::ascii_lower(host) + "::127.0.0.1:";
    curl_slist* more = curl_slist_append(t.connect_to.get(), entry.c_str());
    if (more == nullptr) return fail(std::string(kOutOfMemory));
    (void)t.connect_to.release();
    t.connect_to.reset(more);
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every request has a connection of its own, also on the shared driver.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // 0: none (the transfer then ends at a stop of its task).
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.time_limit ? static_cast<long>(options.time_limit->count()) : 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!options.extra_ca_file.empty()) {
    // Curl calls this before each connection's handshake, on the driver's strand or the calling
    // thread; the file name lives in the settings the transfer points at.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (t.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  if (t.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connect_to.get());
  if (request.method == Method::Head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.on_progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  return {};
}

// What the finished transfer gives: no response, or a response whose body may have broken off.
Result<Response> outcome(Transfer& t, CURLcode code) {
  const auto description = [&]() -> std::string {
    if (code == CURLE_UNSUPPORTED_PROTOCOL && t.saw_redirect) {
      return fmt::format("refused to follow the redirect to {}: an https request only follows https",
                         t.last_location);
    }
    return t.error[0] != '\0' ? std::string(t.error) : std::string(curl_easy_strerror(code));
  };

  if (code == CURLE_OK && !t.have_head) {
    // An answer without a readable status line (HTTP/0.9 is refused by curl, so rarely seen).
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    t.block_status = status;
    finish_head(t);
  }
  if (!t.have_head) return fail(description());

  Response response;
  response.head = std::move(t.head);
  response.body = std::move(t.body);
  if (code != CURLE_OK && !t.stopped_at_head) {
    response.body_error = t.stopped_by_receiver ? std::string("stopped by the receiver") : description();
  }
  return response;
}

// ---- The shared driver of libcurl's multi interface.
//
// Everything here runs on the driver's strand: curl's multi handle isn't thread-safe, and its
// socket and timer callbacks run inside the calls made on the strand. A request is added and
// removed there; its awaiting task is resumed on its own executor.

using Completion = std::move_only_function<void(asio::error_code, Result<Response>)>;

// A request in flight on the driver, with everything its transfer points at.
struct Pending {
  Request request;
  ClientOptions options;
  Transfer transfer;
  Completion complete;             // send's
  std::unique_ptr<Stream> stream;  // open's
};

class Driver {
 public:
  static Driver& instance() {
    // Never destroyed, like the runtime it runs on.
    static Driver* driver = new Driver();
    return *driver;
  }

  asio::any_io_executor strand() const { return strand_; }

  // Strand only.
  void add(std::shared_ptr<Pending> p) {
    p->transfer.request = &p->request;
    p->transfer.options = &p->options;
    p->transfer.stream = p->stream.get();
    if (auto ready = prepare(p->transfer); !ready) return finish(p, fail(ready.error()));
    CURL* easy = p->transfer.handle;
    if (const CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
      return finish(p, fail(fmt::format("The HTTP client couldn't start a request: {}", curl_multi_strerror(code))));
    }
    running_.emplace(easy, std::move(p));
  }

  // Ends a request that is still running, as if it had never answered. Strand only.
  void cancel(const std::shared_ptr<Pending>& p) {
    auto it = running_.find(p->transfer.handle);
    if (it == running_.end()) return;
    curl_multi_remove_handle(multi_, it->first);
    auto pending = std::move(it->second);
    running_.erase(it);
    if (pending->complete) {
      auto complete = std::move(pending->complete);
      complete(asio::error::operation_aborted, fail(std::string("cancelled")));
    }
    if (Stream* s = pending->stream.get()) {
      s->ended = true;
      s->error = "cancelled";
      if (s->head_waiter) {
        auto waiter = std::move(s->head_waiter);
        s->head_waiter = nullptr;
        waiter(asio::error::operation_aborted, fail(std::string("cancelled")));
      }
      if (s->piece_waiter) {
        auto waiter = std::move(s->piece_waiter);
        s->piece_waiter = nullptr;
        waiter(asio::error::operation_aborted, fail(std::string("cancelled")));
      }
    }
  }

  // The reader of an `open` asks for the next piece; its waiter is in place. Strand only.
  void read(const std::shared_ptr<Pending>& p) {
    Stream& s = *p->stream;
    give_piece(s);
    if (s.paused && s.buffer.empty() && !s.ended) {
      // Room again: curl hands over the data it held back and goes on (its timer is set anew,
      // and one more run of the timer action makes sure the transfer is driven).
      s.paused = false;
      curl_easy_pause(p->transfer.handle, CURLPAUSE_CONT);
      asio::post(strand_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }
  }

 private:
  // One socket that curl asked us to watch. The descriptor stays curl's: it is handed back,
  // not closed, when curl is done with it.
  struct Socket {
    explicit Socket(asio::any_io_executor ex) : sock(ex) {}
    asio::ip::tcp::socket sock;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  Driver() : strand_(runtime::new_strand()), timer_(strand_) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Driver*>(self)->watch(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Driver*>(self)->set_timer(timeout_ms);
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return;
      it->second->closed = true;
      asio::error_code ignored;
      (void)it->second->sock.release(ignored);  // cancels the waits; curl closes the descriptor
      sockets_.erase(it);
      return;
    }
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
      auto socket = std::make_shared<Socket>(strand_);
      socket->fd = fd;
      asio::error_code ec;
      socket->sock.assign(asio::ip::tcp::v4(), fd, ec);
      if (ec) return;  // curl's own time limits end the transfer
      it = sockets_.emplace(fd, std::move(socket)).first;
    }
    it->second->what = what;
    arm(it->second);
  }

  // Waits for what curl wants of the socket, once per direction. A wait that starts finds a
  // socket that is ready already (Asio re-arms the descriptor for every new wait).
  void arm(const std::shared_ptr<Socket>& s) {
    if (s->closed) return;
    if ((s->what & CURL_POLL_IN) != 0 && !s->reading) {
      s->reading = true;
      s->sock.async_wait(asio::socket_base::wait_read, [this, s](const asio::error_code& ec) {
        s->reading = false;
        if (ec || s->closed || (s->what & CURL_POLL_IN) == 0) return;
        act(s->fd, CURL_CSELECT_IN);
        arm(s);
      });
    }
    if ((s->what & CURL_POLL_OUT) != 0 && !s->writing) {
      s->writing = true;
      s->sock.async_wait(asio::socket_base::wait_write, [this, s](const asio::error_code& ec) {
        s->writing = false;
        if (ec || s->closed || (s->what & CURL_POLL_OUT) == 0) return;
        act(s->fd, CURL_CSELECT_OUT);
        arm(s);
      });
    }
  }

  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    // Curl's functions must not be called from inside its callback: the timer's wait runs later.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int events) {
    int still_running = 0;
    curl_multi_socket_action(multi_, fd, events, &still_running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      auto pending = std::move(it->second);
      running_.erase(it);
      finish(pending, outcome(pending->transfer, code));
    }
  }

  static void finish(const std::shared_ptr<Pending>& p, Result<Response> result) {
    if (Stream* s = p->stream.get()) {
      s->ended = true;
      if (!s->head_given) {
        // No response, or one whose head curl made up (no readable status line).
        if (!result) {
          s->error = result.error();
          give_head(*s, fail(result.error()));
          return;
        }
        give_head(*s, result->head);
      }
      if (result && result->body_error) s->error = result->body_error;
      give_piece(*s);
      return;
    }
    if (!p->complete) return;
    auto complete = std::move(p->complete);
    complete(asio::error_code(), std::move(result));
  }

  asio::any_io_executor strand_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::map<CURL*, std::shared_ptr<Pending>> running_;
};

// A cancellation of the awaiting task ends its request on the driver's strand. Posted, never
// run inline: the emitter may be inside one of curl's callbacks.
struct CancelRequest {
  std::weak_ptr<Pending> pending;
  void operator()(asio::cancellation_type_t) const {
    asio::post(Driver::instance().strand(), [pending = pending] {
      if (auto p = pending.lock()) Driver::instance().cancel(p);
    });
  }
};

// The completion of a wait on the driver: it resumes the awaiting task on its own executor.
template <class T, class Handler>
std::move_only_function<void(asio::error_code, T)> resuming_on_own_executor(Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](asio::error_code ec, T r) mutable {
    auto resume_on = work.get_executor();
    asio::post(resume_on, [handler = std::move(handler), ec, r = std::move(r)]() mutable {
      std::move(handler)(ec, std::move(r));
    });
  };
}

struct InitiateRequest {
  std::shared_ptr<Pending> pending;
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    pending->complete = resuming_on_own_executor<Result<Response>>(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelRequest>(CancelRequest{pending});
    asio::post(Driver::instance().strand(), [pending = pending] { Driver::instance().add(pending); });
  }
};

runtime::Task<Result<Response>> send_on_driver(ClientOptions options, Request request) {
  auto pending = std::make_shared<Pending>();
  pending->request = std::move(request);
  pending->options = std::move(options);
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  InitiateRequest initiate{pending};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, Result<Response>)>(
      std::move(initiate), asio::use_awaitable);
}

struct InitiateOpen {
  std::shared_ptr<Pending> pending;
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Set before the driver sees the request, which happens after the post below.
    pending->stream->head_waiter = resuming_on_own_executor<Result<ResponseHead>>(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelRequest>(CancelRequest{pending});
    asio::post(Driver::instance().strand(), [pending = pending] { Driver::instance().add(pending); });
  }
};

struct InitiateRead {
  std::shared_ptr<Pending> pending;
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    PieceCompletion complete = resuming_on_own_executor<Result<std::optional<std::string>>>(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelRequest>(CancelRequest{pending});
    // The stream is the strand's: the waiter is put in place there.
    asio::post(Driver::instance().strand(), [pending = pending, complete = std::move(complete)]() mutable {
      pending->stream->piece_waiter = std::move(complete);
      Driver::instance().read(pending);
    });
  }
};

runtime::Task<Result<std::optional<std::string>>> read_piece(std::shared_ptr<Pending> pending) {
  if (!pending) co_return fail(std::string("The body has been handed to another reader."));
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  InitiateRead initiate{std::move(pending)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(asio::error_code, Result<std::optional<std::string>>)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace

// The request of a BodyStream: ended on the driver when the stream goes before the body's end
// (the driver ignores a request that has ended already).
struct BodyStream::Transfer {
  explicit Transfer(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    asio::post(Driver::instance().strand(), [pending = std::move(pending)] { Driver::instance().cancel(pending); });
  }
  std::shared_ptr<Pending> pending;
};

BodyStream::~BodyStream() = default;

runtime::Task<Result<std::optional<std::string>>> BodyStream::next() {
  // A moved-from stream has no request: its reader is told so by the driver's own answer.
  return read_piece(transfer_ ? transfer_->pending : nullptr);
}

namespace {

runtime::Task<Result<BodyStream>> open_on_driver(ClientOptions options, Request request) {
  auto pending = std::make_shared<Pending>();
  pending->request = std::move(request);
  pending->request.on_head = nullptr;
  pending->request.on_body = nullptr;
  pending->request.on_progress = nullptr;
  pending->options = std::move(options);
  pending->stream = std::make_unique<Stream>();
  // Made first, so that however this task ends, a transfer still running is ended.
  auto transfer = std::make_shared<BodyStream::Transfer>(pending);
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  InitiateOpen initiate{pending};
  Result<ResponseHead> head =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, Result<ResponseHead>)>(
          std::move(initiate), asio::use_awaitable);
  if (!head) co_return fail(std::move(head.error()));
  co_return BodyStream(std::move(*head), std::move(transfer));
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (util::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Result<Client> Client::create(ClientOptions options) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return fail(fmt::format("The HTTP client couldn't start: {}", curl_easy_strerror(code)));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return fail(std::string("The HTTP client was built without TLS support."));
  }
  if (options.time_limit && options.time_limit->count() <= 0) {
    return fail(std::string("The HTTP client needs a time limit above zero."));
  }
  if (options.connect_limit.count() <= 0) {
    return fail(std::string("The HTTP client needs a connect limit above zero."));
  }
  return Client(std::move(options));
}

Result<Response> Client::send_blocking(const Request& request) const {
  if (!options_.time_limit) {
    return fail(std::string("The HTTP client needs a time limit for a request on the calling thread."));
  }
  Transfer t;
  t.request = &request;
  t.options = &options_;
  if (auto ready = prepare(t); !ready) return fail(ready.error());
  const CURLcode code = curl_easy_perform(t.handle);
  return outcome(t, code);
}

// A plain function, not a coroutine member: the coroutine gets copies of the settings and the
// request, never this client's address.
runtime::Task<Result<Response>> Client::send(Request request) const {
  return send_on_driver(options_, std::move(request));
}

runtime::Task<Result<BodyStream>> Client::open(Request request) const {
  return open_on_driver(options_, std::move(request));
}

// Plain functions, not coroutines: g++ 12 mishandles the default arguments of coroutines.
runtime::Task<Result<Response>> Client::get(std::string url, Headers headers) const {
  Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(std::move(request));
}

runtime::Task<Result<Response>> Client::head(std::string url, Headers headers) const {
  Request request;
  request.method = Method::Head;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(std::move(request));
}

std::string_view status_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return "<unknown status code>";
}

}  // namespace quarvo::net
