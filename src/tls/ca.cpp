#include "tls/ca.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "tls/certificates.hpp"
#include "tls/host_cert_cache.hpp"
#include "util/utf8.hpp"

namespace quarvo::tls {

std::mutex CA_LOCK;
std::atomic<uint64_t> CA_GENERATION{0};

int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path ca_cert_path() { return ca_dir() / "quarvo-ca.pem"; }
std::filesystem::path ca_key_path() { return ca_dir() / "quarvo-ca-key.pem"; }

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_key) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_private_dir(folder, private_key); !made) {
      return fail(fmt::format("Cannot create {}: {}", util::path_text(folder), made.error()));
    }
  }
  std::filesystem::path temp = path;
  temp += ".tmp";
  const auto access = private_key ? platform::FileAccess::OwnerOnly : platform::FileAccess::Normal;
  if (auto written = platform::write_fresh_file(temp, bytes, access); !written) {
    return fail(fmt::format("Cannot write {}: {}", util::path_text(temp), written.error()));
  }
  if (auto renamed = platform::rename_over(temp, path); !renamed) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(fmt::format("Cannot write {}: {}", util::path_text(path), renamed.error()));
  }
  return {};
}

namespace {

Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return fail(fmt::format("Cannot read {}: {}", util::path_text(path), text.error()));
  if (!util::is_valid_utf8(*text)) {
    return fail(fmt::format("Cannot read {}: stream did not contain valid UTF-8",
                            util::path_text(path)));
  }
  return text;
}

void remove_tree(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

Result<std::optional<LocalCa>> ensure_ca() {
  const auto cert_path = ca_cert_path();
  const auto key_path = ca_key_path();
  if (!platform::path_exists(cert_path) || !platform::path_exists(key_path)) {
    return std::optional<LocalCa>();
  }
  auto cert = read_text(cert_path);
  if (!cert) return fail(cert.error());
  auto key = read_text(key_path);
  if (!key) return fail(key.error());
  auto ca = parse_ca(std::move(*cert), std::move(*key));
  if (!ca) return fail(ca.error());
  return std::optional<LocalCa>(std::move(*ca));
}

Result<LocalCa> create_ca() { return create_ca(unix_now()); }

Result<LocalCa> create_ca(int64_t now) {
  std::lock_guard lock(CA_LOCK);
  if (auto stored = ensure_ca(); stored && *stored && (*stored)->not_after > now + kRenewBeforeSeconds) {
    return std::move(**stored);
  }
  // No CA, one that doesn't load, or one near its end: a new one, without a word about the old.
  auto made = build_ca(ca_common_name(), now);
  if (!made) return fail(made.error());
  // Host certificates of the old CA are useless now.
  remove_tree(certs_dir());
  if (auto s = write_file_atomic(ca_key_path(), made->key_pem, true); !s) return fail(s.error());
  if (auto s = write_file_atomic(ca_cert_path(), made->cert_pem, false); !s) return fail(s.error());
  CA_GENERATION.fetch_add(1);
  clear_host_cert_cache();
  auto stored = ensure_ca();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("The Quarvo CA could not be saved.");
  return std::move(**stored);
}

}  // namespace quarvo::tls
