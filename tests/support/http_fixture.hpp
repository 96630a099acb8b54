#pragma once
// A fixture HTTP(S) server on 127.0.0.1 for tests of the HTTP client and its users: canned
// answers by path, a log of every request, answers that stall or break off, and a self-signed
// certificate for a local HTTPS server.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>

namespace quarvo::testing {

// A canned answer: Reply(404), Reply().with_body("...").with_stall(3s), ...
struct Reply {
  Reply() = default;
  explicit Reply(int status) : status(status) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<int> head_status;      // the status of a HEAD request, when it differs
  std::chrono::milliseconds stall{0};  // wait this long before answering
  // Announce the whole body, send this many bytes of it, then wait `stall_body` and drop the
  // connection.
  std::optional<size_t> cut_after;
  std::chrono::milliseconds stall_body{0};

  Reply& with_status(int s) { status = s; return *this; }
  Reply& with_body(std::string b) { body = std::move(b); return *this; }
  Reply& with_headers(std::vector<std::pair<std::string, std::string>> h) { headers = std::move(h); return *this; }
  Reply& with_head_status(int s) { head_status = s; return *this; }
  Reply& with_stall(std::chrono::milliseconds d) { stall = d; return *this; }
  Reply& with_cut_after(size_t n) { cut_after = n; return *this; }
  Reply& with_stall_body(std::chrono::milliseconds d) { stall_body = d; return *this; }
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

// The digest of `data` by `kind` (EVP_sha1(), EVP_sha256()...), in lower-case hex, as the
// checksum files next to downloads publish it.
std::string digest_hex(std::string_view data, const EVP_MD* kind);

// A certificate for 127.0.0.1 signed by itself, and its key, as PEM files in `dir`.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificate write_test_certificate(const std::filesystem::path& dir);

class FixtureServer {
 public:
  FixtureServer();                                // HTTP
  explicit FixtureServer(const TestCertificate& certificate);  // HTTPS
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for the HTTPS server), without a trailing "/".
  std::string base() const;
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // Answers requests for `target` (path, with the query when it has one). Any other target gets
  // 404.
  void serve(std::string target, Reply reply);
  void serve_file(std::string target, const std::filesystem::path& file);
  // Full control of one target.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void handle(std::string target, Handler handler);
  // /redirect/<n> answers 302 to /redirect/<n-1>, and /redirect/0 answers 200 "arrived".
  void serve_redirect_chain();
  // Answers `target` with `piece` every `every` for as long as the client listens (no length
  // announced, so the body never ends), a download that never finishes.
  void serve_endless(std::string target, std::string piece, std::chrono::milliseconds every);
  // Waits up to `limit` until `count` clients of endless targets have been found gone (their
  // connection closed); whether they have.
  bool clients_gone(size_t count, std::chrono::milliseconds limit);

  std::vector<LoggedRequest> requests() const;
  size_t count(std::string_view target) const;
  void clear_log();

  // Waits up to `d`, or less when the server stops.
  void stall(std::chrono::milliseconds d);

 private:
  void start();
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex lock_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<LoggedRequest> log_;
  size_t gone_ = 0;  // clients of endless targets found gone
};

}  // namespace quarvo::testing
