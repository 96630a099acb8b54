#pragma once
// HOST_CERT_CACHE: the TLS server configuration built for each certificate name kept in the certs
// folder ("localhost", the shared tools' names, the environments' domains), so that a connection
// normally costs one lookup before its handshake. MEMORY_CERT_CACHE: the same for the other
// localhost names, whose certificates are made in memory and never stored (a page can make up any
// number of such names: kept apart and few, they never push out an environment's entry). The
// HTTPS termination builds and stores the entries; the CA code empties both caches whenever the
// CA changes.
//
// An entry is stored under the name its certificate is for. A save of the environments drops the
// HOST_CERT_CACHE entries of names that no longer belong to one (forget_host_configs_except); such
// a name is then served from MEMORY_CERT_CACHE, and a name that became a domain from
// HOST_CERT_CACHE, with its stored certificate, from its next connection on.
//
// Each cache holds at most its capacity of entries and drops the least recently used one to make
// room: the names come from connecting clients, so their number must not be theirs to choose.
// Safe from any thread; the mutex is held only for one lookup, insertion, pruning or clearing (it
// takes no other lock, so a save may prune while it holds ENV_STORE_LOCK), never while
// a configuration is built (the builder takes CA_LOCK, which must come first when both are held).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace quarvo::tls {

inline constexpr size_t kHostCertCacheCapacity = 256;
inline constexpr size_t kMemoryCertCacheCapacity = 32;

struct HostConfigEntry {
  std::shared_ptr<SSL_CTX> config;  // shared and never changed once stored
  uint64_t ca_generation = 0;       // CA_GENERATION read before the entry was built
  int64_t valid_until = 0;          // Unix seconds: the certificate's expiry less 30 days
};

class HostCertCache {
 public:
  explicit HostCertCache(size_t capacity) : capacity_(capacity) {}

  // The configuration stored for `host` when it was built under `generation` and `now` is before
  // its valid_until; else none (the stale entry stays until it is replaced or dropped).
  std::shared_ptr<SSL_CTX> find(std::string_view host, uint64_t generation, int64_t now);

  // Stores the entry for `host`, replacing any there.
  void put(std::string host, HostConfigEntry entry);

  // Drops every entry whose name `keep` refuses.
  void keep_only(const std::function<bool(std::string_view)>& keep);

  void clear();
  size_t size() const;

 private:
  struct Slot {
    HostConfigEntry entry;
    uint64_t last_used = 0;
  };
  mutable std::mutex lock_;
  size_t capacity_;
  uint64_t tick_ = 0;
  std::map<std::string, Slot, std::less<>> slots_;
};

extern HostCertCache& HOST_CERT_CACHE;
extern HostCertCache& MEMORY_CERT_CACHE;

// Empties HOST_CERT_CACHE and MEMORY_CERT_CACHE.
void clear_host_cert_cache();

// Drops from HOST_CERT_CACHE the entries of names that are neither one of the fixed names nor one
// of `environment_domains`: an environment renamed or removed takes its entry with it.
void forget_host_configs_except(const std::vector<std::string>& environment_domains);

}  // namespace quarvo::tls
