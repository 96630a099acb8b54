#include "blueprints/download.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "blueprints/runs.hpp"
#include "net/http.hpp"
#include "packages/installer.hpp"
#include "platform/files.hpp"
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
  // No limit on the transfer, as a whole or between reads: a tool archive on a slow line may take
  // any time, and a stop of the run ends it at once. Only the connection must be made in time.
  options.time_limit = std::nullopt;
  if (const char* extra = std::getenv(std::string(packages::kExtraCaVariable).c_str()); extra != nullptr) {
    options.extra_ca_file = std::string(util::trim(extra));
  }
  return options;
}

// The most the HTTP client hands over at once as it receives (libcurl's CURL_MAX_WRITE_SIZE).
constexpr size_t kClientChunk = 16 * 1024;


// The published digest, fetched whole (a checksum file is a line).
runtime::Task<Result<std::string>> fetch_digest(net::Client client, PublishedChecksum checksum) {
  auto response = co_await client.get(checksum.url);
  if (!response) co_return fail(fmt::format("Download failed: {}", response.error()));
  if (response->status() < 200 || response->status() > 299)
    co_return fail(fmt::format("Download failed: HTTP {} for {}", response->status(), checksum.url));
  if (response->body_error) co_return fail(fmt::format("Download failed: {}", *response->body_error));
  auto digest = parse_published_digest(response->body, checksum.kind);
  if (!digest) co_return fail(fmt::format("Download failed: {} holds no checksum", checksum.url));
  co_return *digest;
}

std::string mismatch_text(const fs::path& destination) {
  return fmt::format("The downloaded {} doesn't match its published checksum. Try again.",
                     util::path_text(destination.filename()));
}

// The tests' hook on every received piece. Never destroyed: a download may still run while the
// process ends.
std::mutex& PIECE_HOOK_LOCK = *new std::mutex();
std::function<void(std::string_view)>& PIECE_HOOK = *new std::function<void(std::string_view)>();

void call_piece_hook(std::string_view piece) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard hold(PIECE_HOOK_LOCK);
    hook = PIECE_HOOK;
  }
  if (hook) hook(piece);
}

struct Busy {
  std::mutex lock;
  std::map<fs::path, std::shared_ptr<runtime::Event>> held;
};
Busy& busy() {
  static Busy b;
  return b;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::string_view digest_extension(DigestKind kind) {
  switch (kind) {
    case DigestKind::Sha1: return ".sha1";
    case DigestKind::Sha256: return ".sha256";
    case DigestKind::Sha512: return ".sha512";
  }
  return ".sha256";
}

// The digest recorded beside `destination`, when there is a record that holds one of its kind.
std::optional<std::string> recorded_digest(const fs::path& destination, DigestKind kind) {
  auto text = platform::read_file(digest_record_path(destination, kind));
  if (!text) return std::nullopt;
  return parse_published_digest(*text, kind);
}

// Records the digest a file was checked against, as sha256sum writes it. A record that can't be
// written leaves none (the next run then asks for the published digest again).
void record_digest(const fs::path& destination, DigestKind kind, std::string_view digest) {
  const fs::path record = digest_record_path(destination, kind);
  const fs::path temp = platform::pid_temp_path(record);
  const std::string text = fmt::format("{}  {}\n", digest, util::path_text(destination.filename()));
  if (!platform::replace_file(record, temp, text)) {
    std::error_code ec;
    fs::remove(temp, ec);
    fs::remove(record, ec);
  }
}

// The download itself, on the client's asynchronous path: the published digest, the request, the
// temporary file `part` written piece by piece on the blocking pool with progress lines and the
// digest taken as the pieces pass, the check, the rename and the digest's record. The temporary
// file is removed on every failure answered here; when the task is stopped or anything throws,
// the caller removes it, once this frame has closed it.
runtime::Task<Status> fetch_into(RunContext run, net::Client client, std::string url, fs::path destination,
                                 fs::path part, std::optional<PublishedChecksum> checksum) {
  std::optional<std::string> expected_digest;
  if (checksum) {
    auto d = co_await fetch_digest(client, *checksum);
    if (!d) co_return fail(std::move(d.error()));
    expected_digest = std::move(*d);
  }

  net::Request request;
  request.url = url;
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(fmt::format("Download failed: {}", opened.error()));
  net::BodyStream body = std::move(*opened);
  if (body.status() < 200 || body.status() > 299)
    co_return fail(fmt::format("Download failed: HTTP {} for {}", body.status(), url));

  struct Progress {
    uint64_t expected = 0;
    uint64_t received = 0;
    int next_mark = 25;
    std::optional<Hasher> hasher;
  };
  auto progress = std::make_shared<Progress>();
  progress->expected = body.head().content_length.value_or(0);
  if (checksum) progress->hasher.emplace(checksum->kind);
  auto on_piece = [run, progress](std::string_view piece) {
    call_piece_hook(piece);
    if (progress->hasher) progress->hasher->update(piece);
    // A piece holds what arrived while the writer was away; the marks go by the client's own
    // chunks within it, at most one line each, as they would have come one by one.
    for (size_t at = 0; at < piece.size(); at += kClientChunk) {
      progress->received += std::min(kClientChunk, piece.size() - at);
      if (progress->expected == 0) continue;
      const uint64_t percent = progress->received * 100 / progress->expected;
      if (progress->next_mark < 100 && percent >= static_cast<uint64_t>(progress->next_mark)) {
        run.log(fmt::format("  {}% of {}", progress->next_mark, download_size_text(progress->expected)));
        progress->next_mark += 25;
      }
    }
  };
  const Status saved = co_await packages::save_body(std::move(body), part, std::move(on_piece));
  if (!saved) {
    remove_quietly(part);
    co_return saved;
  }
  if (expected_digest && progress->hasher->hex() != *expected_digest) {
    remove_quietly(part);
    co_return fail(mismatch_text(destination));
  }
  std::error_code ec;
  // The old file's record goes with it: a record never stands beside a file it wasn't made for.
  if (checksum) remove_quietly(digest_record_path(destination, checksum->kind));
  fs::remove(destination, ec);
  fs::rename(part, destination, ec);
  if (ec) {
    const std::string e = util::os_error_text(ec);
    remove_quietly(part);
    co_return fail(e);
  }
  if (checksum) {
    auto record = [destination, kind = checksum->kind, digest = *expected_digest] {
      record_digest(destination, kind, digest);
      return true;
    };
    (void)co_await runtime::run_blocking(std::move(record));
  }
  run.log(fmt::format("  {} downloaded", download_size_text(progress->received)));
  co_return Status{};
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

std::string download_size_text(uint64_t bytes) {
  if (bytes < 1'000) return fmt::format("{} B", bytes);
  // Tenths of a kB and of a MB, rounded as they are printed: a size that reads 1000.0 kB is 1.0 MB.
  const uint64_t tenths_of_kb = (bytes + 50) / 100;
  if (tenths_of_kb < 10'000) return fmt::format("{}.{} kB", tenths_of_kb / 10, tenths_of_kb % 10);
  const uint64_t tenths_of_mb = (bytes + 50'000) / 100'000;
  return fmt::format("{}.{} MB", tenths_of_mb / 10, tenths_of_mb % 10);
}

fs::path part_path(const fs::path& destination) {
  static std::atomic<uint64_t> next{0};
  const std::string name = fmt::format("{}.{}-{}.part", util::path_text(destination.filename()),
                                       platform::current_pid(), ++next);
  return destination.parent_path() / name;
}

fs::path digest_record_path(const fs::path& destination, DigestKind kind) {
  return destination.parent_path() /
         (util::path_text(destination.filename()) + std::string(digest_extension(kind)));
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
  {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) co_return false;
  }
  struct Look {
    std::optional<std::string> recorded;
    Result<std::string> have;
  };
  auto look_job = [file, kind = checksum.kind] { return Look{recorded_digest(file, kind), file_digest(file, kind)}; };
  Look look = co_await runtime::run_blocking(std::move(look_job));
  if (!look.have) co_return false;
  if (look.recorded) co_return *look.have == *look.recorded;

  // Kept from before digests were recorded: its publisher's digest, asked for again, and
  // recorded when it matches.
  auto client = net::Client::create(tool_client_options());
  if (!client) co_return false;
  auto published = co_await fetch_digest(*client, checksum);
  if (!published || *published != *look.have) co_return false;
  auto record = [file, kind = checksum.kind, digest = *published] {
    record_digest(file, kind, digest);
    return true;
  };
  (void)co_await runtime::run_blocking(std::move(record));
  co_return true;
}

runtime::Task<Status> download_tool_file_locked(RunContext run, std::string url, fs::path destination,
                                                std::optional<PublishedChecksum> checksum) {
  run.log(fmt::format("Downloading {}", url));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) co_return fail(util::os_error_text(ec));
  }
  auto client = net::Client::create(tool_client_options());
  if (!client) co_return fail(std::move(client.error()));
  const fs::path part = part_path(destination);
  try {
    co_return co_await fetch_into(run, *client, url, destination, part, std::move(checksum));
  } catch (...) {
    // Stopped (a quit, a cancelled run, the run's environment removed), or anything else thrown
    // on the way: the request has ended and the temporary file is closed; it goes now, and the
    // exception goes on up.
    remove_quietly(part);
    throw;
  }
}

runtime::Task<Status> download_tool_file(RunContext run, std::string url, fs::path destination,
                                         std::optional<PublishedChecksum> checksum) {
  DestinationLock held = co_await DestinationLock::acquire(destination);
  co_return co_await download_tool_file_locked(std::move(run), std::move(url), std::move(destination),
                                               std::move(checksum));
}

namespace testing {
void set_download_piece_hook(std::function<void(std::string_view piece)> hook) {
  std::lock_guard hold(PIECE_HOOK_LOCK);
  PIECE_HOOK = std::move(hook);
}
}  // namespace testing

}  // namespace quarvo::blueprints
