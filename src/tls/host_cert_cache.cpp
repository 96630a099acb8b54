#include "tls/host_cert_cache.hpp"

#include <algorithm>

#include "tls/host_cert.hpp"

namespace quarvo::tls {

// Never destroyed: the proxy's threads may still look a host up while the process ends.
HostCertCache& HOST_CERT_CACHE = *new HostCertCache(kHostCertCacheCapacity);
HostCertCache& MEMORY_CERT_CACHE = *new HostCertCache(kMemoryCertCacheCapacity);

std::shared_ptr<SSL_CTX> HostCertCache::find(std::string_view host, uint64_t generation, int64_t now) {
  std::lock_guard lock(lock_);
  const auto it = slots_.find(host);
  if (it == slots_.end()) return nullptr;
  const HostConfigEntry& e = it->second.entry;
  if (e.ca_generation != generation || now >= e.valid_until) return nullptr;
  it->second.last_used = ++tick_;
  return e.config;
}

void HostCertCache::put(std::string host, HostConfigEntry entry) {
  std::lock_guard lock(lock_);
  if (capacity_ == 0) return;
  auto it = slots_.find(host);
  if (it == slots_.end() && slots_.size() >= capacity_) {
    const auto oldest = std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    slots_.erase(oldest);
  }
  slots_.insert_or_assign(std::move(host), Slot{std::move(entry), ++tick_});
}

void HostCertCache::keep_only(const std::function<bool(std::string_view)>& keep) {
  std::lock_guard lock(lock_);
  std::erase_if(slots_, [&](const auto& slot) { return !keep(slot.first); });
}

void HostCertCache::clear() {
  std::lock_guard lock(lock_);
  slots_.clear();
}

size_t HostCertCache::size() const {
  std::lock_guard lock(lock_);
  return slots_.size();
}

void clear_host_cert_cache() {
  HOST_CERT_CACHE.clear();
  MEMORY_CERT_CACHE.clear();
}

void forget_host_configs_except(const std::vector<std::string>& environment_domains) {
  HOST_CERT_CACHE.keep_only(
      [&](std::string_view name) { return stored_certificate_name(name, environment_domains); });
}

}  // namespace quarvo::tls
