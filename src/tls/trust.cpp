#include "tls/trust.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "tls/host_cert_cache.hpp"

namespace quarvo::tls {
namespace {

std::mutex STORE_LOCK;
std::shared_ptr<platform::TrustStore> STORE;

struct TrustAnswer {
  std::string ca_id;
  StoreLook look;
  std::chrono::steady_clock::time_point checked_at;
};

// CA_TRUST_CACHE: the last answer of a look into the store.
std::mutex CA_TRUST_CACHE_LOCK;
std::optional<TrustAnswer> CA_TRUST_CACHE;

template <class Now>
StoreLook look_in_store(std::string_view id, bool force, Now now) {
  if (!force) {
    std::lock_guard lock(CA_TRUST_CACHE_LOCK);
    if (CA_TRUST_CACHE && CA_TRUST_CACHE->ca_id == id &&
        now() - CA_TRUST_CACHE->checked_at < kTrustAnswerLifetime) {
      return CA_TRUST_CACHE->look;
    }
  }
  auto found = trust_store()->contains(id);
  StoreLook look;
  look.installed = found && *found;
  if (!found) look.problem = found.error();
  std::lock_guard lock(CA_TRUST_CACHE_LOCK);
  CA_TRUST_CACHE = TrustAnswer{std::string(id), look, now()};
  return look;
}

}  // namespace

std::shared_ptr<platform::TrustStore> trust_store() {
  std::lock_guard lock(STORE_LOCK);
  if (!STORE) STORE = platform::user_trust_store();
  return STORE;
}

void set_trust_store(std::shared_ptr<platform::TrustStore> store) {
  std::lock_guard lock(STORE_LOCK);
  STORE = std::move(store);
}

platform::TrustStoreTexts trust_store_texts() { return trust_store()->texts(); }

StoreLook look_for_ca(std::string_view id, bool force) {
  return look_in_store(id, force, [] { return std::chrono::steady_clock::now(); });
}

bool ca_in_store(std::string_view id, bool force) { return look_for_ca(id, force).installed; }

bool ca_in_store(std::string_view id, bool force, std::chrono::steady_clock::time_point now) {
  return look_in_store(id, force, [now] { return now; }).installed;
}

bool ca_anywhere_in_store(std::string_view id) {
  auto found = trust_store()->contains_any(id);
  const bool anywhere = found && *found;
  if (!anywhere) {
    std::lock_guard lock(CA_TRUST_CACHE_LOCK);
    StoreLook look;
    if (!found) look.problem = found.error();
    CA_TRUST_CACHE = TrustAnswer{std::string(id), look, std::chrono::steady_clock::now()};
  }
  return anywhere;
}

Status add_ca_to_store(const LocalCa& ca) {
  const auto store = trust_store();
  auto added = store->add(ca.id, ca_cert_path());
  if (!added) return fail(added.error());
  if (!*added || !ca_in_store(ca.id, true)) return fail(std::string(store->texts().add_failed));
  return {};
}

Status remove_ca_from_store(const LocalCa& ca) {
  const auto store = trust_store();
  auto removed = store->remove(ca.id);
  if (!removed) return fail(removed.error());
  if (!*removed || ca_anywhere_in_store(ca.id)) return fail(std::string(store->texts().remove_failed));
  return {};
}

void delete_ca_files() {
  std::lock_guard lock(CA_LOCK);
  std::error_code ignored;
  std::filesystem::remove_all(ca_dir(), ignored);
  std::filesystem::remove_all(certs_dir(), ignored);
  CA_GENERATION.fetch_add(1);
  clear_host_cert_cache();
  std::lock_guard cache_lock(CA_TRUST_CACHE_LOCK);
  CA_TRUST_CACHE.reset();
}

namespace testing {
void clear_trust_cache() {
  std::lock_guard lock(CA_TRUST_CACHE_LOCK);
  CA_TRUST_CACHE.reset();
}
}  // namespace testing

}  // namespace quarvo::tls
