#include "blueprints/download.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "blueprints/runs.hpp"
#include "net/http.hpp"
#include "packages/installer.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;

namespace {

const EVP_MD* digest_md(DigestKind kind) {
  switch (kind) {
    case DigestKind::Sha1: return EVP_sha1();
    case DigestKind::Sha256: return EVP_sha256();
    case DigestKind::Sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

size_t digest_hex_length(DigestKind kind) {
  switch (kind) {
    case DigestKind::Sha1: return 40;
    case DigestKind::Sha256: return 64;
    case DigestKind::Sha512: return 128;
  }
  return 0;
}

// An incremental digest.
class Hasher {
 public:
  explicit Hasher(DigestKind kind) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, digest_md(kind), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

net::ClientOptions tool_client_options() {
  net::ClientOptions options;
  options.user_agent = std::string(kToolUserAgent);
  options.max_redirects = 8;
  // The client has one limit for the whole request; a tool archive on a slow line takes long, so
  // it only ends a download that never does.
  options.time_limit = std::chrono::hours(6);
  if (const char* extra = std::getenv(std::string(packages::kExtraCaVariable).c_str()); extra != nullptr) {
    options.extra_ca_file = std::string(util::trim(extra));
  }
  return options;
}

std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'000'000.0); }

// The published digest, fetched whole (a checksum file is a line).
Result<std::string> fetch_digest(const net::Client& client, const PublishedChecksum& checksum) {
  net::Request request;
  request.url = checksum.url;
  auto response = client.send_blocking(request);
  if (!response) return fail(fmt::format("Download failed: {}", response.error()));
  if (response->status() < 200 || response->status() > 299)
    return fail(fmt::format("Download failed: HTTP {} for {}", response->status(), checksum.url));
  if (response->body_error) return fail(fmt::format("Download failed: {}", *response->body_error));
  auto digest = parse_published_digest(response->body, checksum.kind);
  if (!digest) return fail(fmt::format("Download failed: {} holds no checksum", checksum.url));
  return *digest;
}

std::string mismatch_text(const fs::path& destination) {
  return fmt::format("The downloaded {} doesn't match its published checksum. Try again.",
                     util::path_text(destination.filename()));
}

struct Busy {
  std::mutex lock;
  std::map<fs::path, std::shared_ptr<runtime::Event>> held;
};
Busy& busy() {
  static Busy b;
  return b;
}

// The blocking part of a download: request, temporary file, progress, digest, rename.
Status fetch_into(const std::string& run_id, const net::Client& client, const std::string& url,
                  const fs::path& destination, const std::optional<PublishedChecksum>& checksum) {
  std::optional<std::string> expected_digest;
  if (checksum) {
    auto d = fetch_digest(client, *checksum);
    if (!d) return fail(std::move(d.error()));
    expected_digest = std::move(*d);
  }

  const fs::path part = part_path(destination);
  std::ofstream out;
  bool opened = false;
  std::string write_error;
  uint64_t expected = 0;
  uint64_t received = 0;
  int next_mark = 25;
  std::optional<Hasher> hasher;
  if (checksum) hasher.emplace(checksum->kind);

  net::Request request;
  request.url = url;
  request.on_head = [&](const net::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    expected = head.content_length.value_or(0);
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      write_error = util::last_os_error_text();
      return false;
    }
    opened = true;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      write_error = util::last_os_error_text();
      return false;
    }
    if (hasher) hasher->update(chunk);
    received += chunk.size();
    if (expected != 0) {
      const uint64_t percent = received * 100 / expected;
      if (next_mark < 100 && percent >= static_cast<uint64_t>(next_mark)) {
        log_run_system(run_id, fmt::format("  {}% of {} MB", next_mark, megabytes(expected)));
        next_mark += 25;
      }
    }
    return true;
  };
  auto response = client.send_blocking(request);
  const auto drop_part = [&] {
    if (out.is_open()) out.close();
    if (opened) {
      std::error_code ec;
      fs::remove(part, ec);
    }
  };
  if (!response) {
    drop_part();
    return fail(fmt::format("Download failed: {}", response.error()));
  }
  if (response->status() < 200 || response->status() > 299) {
    drop_part();
    return fail(fmt::format("Download failed: HTTP {} for {}", response->status(), url));
  }
  if (!write_error.empty()) {
    drop_part();
    return fail(std::move(write_error));
  }
  if (response->body_error) {
    drop_part();
    return fail(fmt::format("Download failed: {}", *response->body_error));
  }
  if (!opened) {
    // A body-less answer still makes an (empty) file.
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail(util::last_os_error_text());
    opened = true;
  }
  out.flush();
  if (!out) {
    const std::string e = util::last_os_error_text();
    drop_part();
    return fail(e);
  }
  out.close();
  if (expected_digest && hasher->hex() != *expected_digest) {
    drop_part();
    return fail(mismatch_text(destination));
  }
  std::error_code ec;
  fs::remove(destination, ec);
  fs::rename(part, destination, ec);
  if (ec) {
    const std::string e = util::os_error_text(ec);
    drop_part();
    return fail(e);
  }
  log_run_system(run_id, fmt::format("  {} MB downloaded", megabytes(received)));
  return {};
}

}  // namespace

Result<std::string> file_digest(const fs::path& file, DigestKind kind) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(util::last_os_error_text());
  Hasher h(kind);
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    h.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return fail(util::last_os_error_text());
  return h.hex();
}

std::optional<std::string> parse_published_digest(std::string_view text, DigestKind kind) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  size_t j = i;
  while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\r' && text[j] != '\n') ++j;
  std::string word = util::ascii_lower(text.substr(i, j - i));
  if (word.size() != digest_hex_length(kind)) return std::nullopt;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return word;
}

fs::path part_path(const fs::path& destination) {
  const std::string name = util::path_text(destination.filename());
  const size_t dot = name.rfind('.');
  std::string part_name = (dot == std::string::npos || dot == 0) ? name + ".part" : name.substr(0, dot) + ".part";
  return destination.parent_path() / part_name;
}

struct DestinationLock::Held {
  fs::path destination;
  std::shared_ptr<runtime::Event> released;
};

runtime::Task<DestinationLock> DestinationLock::acquire(fs::path destination) {
  destination = destination.lexically_normal();
  for (;;) {
    std::shared_ptr<runtime::Event> wait_for;
    {
      std::lock_guard lock(busy().lock);
      auto it = busy().held.find(destination);
      if (it == busy().held.end()) {
        auto held = std::make_shared<Held>(Held{destination, runtime::Event::create()});
        busy().held.emplace(destination, held->released);
        co_return DestinationLock(std::move(held));
      }
      wait_for = it->second;
    }
    co_await wait_for->wait();
  }
}

DestinationLock::~DestinationLock() {
  if (!held_) return;
  {
    std::lock_guard lock(busy().lock);
    busy().held.erase(held_->destination);
  }
  held_->released->set();
}

runtime::Task<bool> kept_file_verified(fs::path file, PublishedChecksum checksum) {
  auto check = [file = std::move(file), checksum = std::move(checksum)]() -> bool {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    auto client = net::Client::create(tool_client_options());
    if (!client) return false;
    auto published = fetch_digest(*client, checksum);
    if (!published) return false;
    auto have = file_digest(file, checksum.kind);
    return have && *have == *published;
  };
  co_return co_await runtime::run_blocking(std::move(check));
}

runtime::Task<Status> download_tool_file_locked(std::string run_id, std::string url, fs::path destination,
                                                std::optional<PublishedChecksum> checksum) {
  log_run_system(run_id, fmt::format("Downloading {}", url));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) co_return fail(util::os_error_text(ec));
  }
  auto client = net::Client::create(tool_client_options());
  if (!client) co_return fail(std::move(client.error()));
  auto job = [run_id, client = *client, url, destination, checksum]() {
    return fetch_into(run_id, client, url, destination, checksum);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Status> download_tool_file(std::string run_id, std::string url, fs::path destination,
                                         std::optional<PublishedChecksum> checksum) {
  DestinationLock held = co_await DestinationLock::acquire(destination);
  co_return co_await download_tool_file_locked(std::move(run_id), std::move(url), std::move(destination),
                                               std::move(checksum));
}

}  // namespace quarvo::blueprints
