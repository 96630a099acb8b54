#include "platform/protect.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/files.hpp"
#include "platform/user_dirs.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::platform {
namespace {

constexpr std::string_view kMark = "qvp1:";
constexpr std::string_view kAad = "quarvo protected value v1";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

using Key = std::array<unsigned char, kKeyLen>;

std::mutex KEY_CACHE_LOCK;
std::map<std::filesystem::path, Key> KEY_CACHE;

Result<Key> read_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(util::last_os_error_text());
  Key key{};
  size_t got = 0;
  while (got < kKeyLen) {
    const ssize_t n = ::read(fd, key.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  char extra;
  const bool longer = ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (got != kKeyLen || longer) {
    return fail(fmt::format("The key file {} is damaged.", util::path_text(path)));
  }
  return key;
}

// Creates the key file in one step: the key is written to a private temporary file that is then
// linked into place, so that no reader ever sees a partial key and a key made by another process
// at the same moment wins over ours.
Result<Key> create_key(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (auto made = create_dirs(dir); !made) return fail(made.error());
  ::chmod(dir.c_str(), 0700);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("The system's random source failed.");
  }
  auto temp = pid_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(util::last_os_error_text());
  const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                  ::fsync(fd) == 0;
  const std::string write_error = ok ? "" : util::last_os_error_text();
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(write_error);
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return read_key(path);
    return fail(util::os_error_text(link_errno));
  }
  return key;
}

Result<Key> get_key(bool create) {
  auto path = protection_key_path();
  if (!path) return fail(path.error());
  std::lock_guard lock(KEY_CACHE_LOCK);
  if (auto it = KEY_CACHE.find(*path); it != KEY_CACHE.end()) return it->second;
  auto key = read_key(*path);
  if (!key && create && !platform::path_exists(*path)) key = create_key(*path);
  if (!key) return key;
  KEY_CACHE.emplace(*path, *key);
  return key;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<std::filesystem::path> protection_key_path() {
  auto config = user_config_dir();
  if (!config) return config;
  return *config / "quarvo-keys" / "user.key";
}

bool looks_protected(std::string_view stored) { return stored.starts_with(kMark); }

Result<std::string> protect_secret(std::string_view plain) {
  auto key = get_key(/*create=*/true);
  if (!key) return fail(fmt::format("Couldn't protect a stored password: {}", key.error()));
  std::vector<unsigned char> blob(kNonceLen + plain.size() + kTagLen);
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceLen)) != 1) {
    return fail("Couldn't protect a stored password: the system's random source failed.");
  }
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, blob.data() + kNonceLen, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, blob.data() + kNonceLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                blob.data() + kNonceLen + plain.size()) == 1;
  if (!ok) return fail("Couldn't protect a stored password: encryption failed.");
  return std::string(kMark) + base64_encode(blob);
}

Result<std::string> unprotect_secret(std::string_view stored) {
  if (!looks_protected(stored)) return fail("The value is not protected.");
  auto blob = base64_decode(stored.substr(kMark.size()));
  if (!blob || blob->size() < kNonceLen + kTagLen) return fail("The protected value is damaged.");
  auto key = get_key(/*create=*/false);
  if (!key) return fail(fmt::format("The protected value can't be read: {}", key.error()));
  const size_t ct_len = blob->size() - kNonceLen - kTagLen;
  std::string plain(ct_len, '\0');
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              blob->data() + kNonceLen, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                blob->data() + kNonceLen + ct_len) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return fail("The protected value can't be decrypted for this user.");
  return plain;
}

}  // namespace quarvo::platform
