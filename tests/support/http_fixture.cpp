#include "http_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include <algorithm>
#include <stdexcept>

#include "test_support.hpp"

namespace quarvo::testing {

std::string digest_hex(std::string_view data, const EVP_MD* kind) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, kind, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}
namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

TestCertificate write_test_certificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out{dir / "fixture-cert.pem", dir / "fixture-key.pem"};
  write_text(out.cert, pem_of(cert));
  write_text(out.key, pem_of(key));
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

FixtureServer::FixtureServer() : server_(std::make_unique<httplib::Server>()) { start(); }

FixtureServer::FixtureServer(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str())),
      tls_(true) {
  start();
}

void FixtureServer::start() {
  const auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", any);
  server_->set_keep_alive_max_count(1);
  // Enough threads to answer many stalled requests side by side (the tests of concurrent
  // requests hold 10 or more at once).
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fixture server couldn't bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FixtureServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FixtureServer::stall(std::chrono::milliseconds d) {
  std::unique_lock lock(lock_);
  stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FixtureServer::handle(std::string target, Handler handler) {
  std::lock_guard lock(lock_);
  handlers_[std::move(target)] = std::move(handler);
}

void FixtureServer::serve(std::string target, Reply reply) {
  handle(std::move(target), [this, reply](const httplib::Request& req, httplib::Response& res) {
    if (reply.stall.count() > 0) stall(reply.stall);
    res.status = req.method == "HEAD" && reply.head_status ? *reply.head_status : reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.cut_after) {
      res.set_content(reply.body, "text/plain");
      return;
    }
    const size_t cut = std::min(*reply.cut_after, reply.body.size());
    res.set_content_provider(reply.body.size(), "text/plain",
                             [this, reply, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < cut) {
                                 sink.write(reply.body.data() + offset, cut - offset);
                                 return true;
                               }
                               if (reply.stall_body.count() > 0) stall(reply.stall_body);
                               return false;  // drops the connection
                             });
  });
}

void FixtureServer::serve_file(std::string target, const std::filesystem::path& file) {
  serve(std::move(target), Reply().with_body(read_text(file)));
}

void FixtureServer::serve_redirect_chain() {
  for (int n = 0; n <= 20; ++n) {
    handle("/redirect/" + std::to_string(n), [n](const httplib::Request&, httplib::Response& res) {
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/redirect/" + std::to_string(n - 1));
      }
    });
  }
}

void FixtureServer::serve_endless(std::string target, std::string piece, std::chrono::milliseconds every) {
  handle(std::move(target), [this, piece, every](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this, piece, every](size_t, httplib::DataSink& sink) {
      stall(every);
      if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
        {
          std::lock_guard lock(lock_);
          ++gone_;
        }
        stopping_cv_.notify_all();
        return false;
      }
      return true;
    });
  });
}

bool FixtureServer::clients_gone(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return stopping_cv_.wait_for(lock, limit, [&] { return gone_ >= count; });
}

void FixtureServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::string target = req.path;
  if (const size_t q = req.target.find('?'); q != std::string::npos) target += req.target.substr(q);
  Handler handler;
  {
    std::lock_guard lock(lock_);
    log_.push_back({req.method, target, req.headers});
    if (auto it = handlers_.find(target); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("not here", "text/plain");
  }
}

std::vector<LoggedRequest> FixtureServer::requests() const {
  std::lock_guard lock(lock_);
  return log_;
}

size_t FixtureServer::count(std::string_view target) const {
  std::lock_guard lock(lock_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    return r.target == target;
  }));
}

void FixtureServer::clear_log() {
  std::lock_guard lock(lock_);
  log_.clear();
}

}  // namespace quarvo::testing
