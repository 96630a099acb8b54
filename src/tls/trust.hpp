#pragma once
// The local CA in the current user's trusted roots, and the removal of the CA from disk.
//
// The store (platform/trust_store.hpp) only says whether its tool succeeded; a change counts only
// when a fresh look afterwards agrees. Whether the CA is trusted is asked often (the HTTPS status),
// so an answer is kept for 15 seconds in CA_TRUST_CACHE unless the caller forces a fresh look.
//
// Everything here blocks on the store's tool or on file deletion: run it on the blocking pool.
// CA_TRUST_CACHE's mutex is held only to read or replace the answer, never while the tool runs.
// Nothing here writes to standard error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trust_store.hpp"
#include "tls/ca.hpp"
#include "util/result.hpp"

namespace quarvo::tls {

inline constexpr std::chrono::seconds kTrustAnswerLifetime{15};

// The store in use: this platform's store of the current user, unless replaced (tests, or another
// platform's assembly). A null store puts the user's store back.
std::shared_ptr<platform::TrustStore> trust_store();
void set_trust_store(std::shared_ptr<platform::TrustStore> store);

// What the user is told about the store in use.
platform::TrustStoreTexts trust_store_texts();

// What a look into the store found: whether the CA is there, and, when the store couldn't be
// looked into (its tool can't be started, a database or a folder of them can't be read), the
// sentence that says so; the CA counts as not installed then.
struct StoreLook {
  bool installed = false;
  std::optional<std::string> problem;
};

// Whether the CA named by `id` is in the store. Unless `force` is set, an answer for the same id
// younger than 15 seconds is reused without running the tool; every look refreshes the answer for
// the next callers. A tool that can't be started counts as not installed.
StoreLook look_for_ca(std::string_view id, bool force);
bool ca_in_store(std::string_view id, bool force);
bool ca_in_store(std::string_view id, bool force, std::chrono::steady_clock::time_point now);

// Whether any database of the store still holds the CA (uncached): a removal is due then. When
// none does, the cached answer becomes "not installed". A tool that can't be started counts as
// none holding it.
bool ca_anywhere_in_store(std::string_view id);

// Adds the CA certificate file to the store, then checks. Errors: "Couldn't run certutil: {}";
// the store's add_failed text when the tool failed (no check then) or the CA is still missing.
Status add_ca_to_store(const LocalCa& ca);

// Takes the CA out of the store, then checks. Errors: "Couldn't run certutil: {}"; the store's
// remove_failed text when the tool failed (no check then) or any database still holds the CA.
Status remove_ca_from_store(const LocalCa& ca);

// Deletes the "ca" and "certs" folders with everything in them (failures, a missing folder
// included, are ignored), raises CA_GENERATION and empties HOST_CERT_CACHE and CA_TRUST_CACHE,
// all under CA_LOCK. Always succeeds.
void delete_ca_files();

namespace testing {
// Forgets the cached store answer.
void clear_trust_cache();
}  // namespace testing

}  // namespace quarvo::tls
