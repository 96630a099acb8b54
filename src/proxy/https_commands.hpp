#pragma once
// The three HTTPS commands of the settings screen. Each answers the HTTPS status as a JSON object,
// with the keys in this order: "enabled", "port" (the bound port while the listener runs, else
// the httpsPort setting), "running", "caInstalled", then "caPath", "caSubject", "caExpires"
// (only while a CA is loaded) and "error" (only when something stands in the way: the CA can't
// be read, the listener isn't running, the CA isn't trusted, or, after enabling, running web
// servers that need a restart to serve HTTPS themselves).
//
// Enabling makes or reuses the CA, adds it to the trust store when it isn't there, records
// httpsEnabled and (re)starts the listener; disabling stops the listener, records httpsEnabled
// off and, with remove_ca, takes the CA out of the store and deletes the CA and host files.
// Every blocking step runs on the blocking pool, one after another.

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::proxy {

struct HttpsStatus {
  bool enabled = false;
  uint16_t port = 0;
  bool running = false;
  bool ca_installed = false;
  std::optional<std::string> ca_path;
  std::optional<std::string> ca_subject;
  std::optional<std::string> ca_expires;
  std::optional<std::string> error;
};

std::string https_status_json(const HttpsStatus& status);

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ"; "" outside the years 0 to 9999.
std::string rfc3339_utc(int64_t unix_seconds);

// Blocking. Settings that can't be read fail it with their reason.
Result<HttpsStatus> trust_ca_status(bool force);
bool web_servers_need_restart();

runtime::Task<Result<std::string>> system_enable_https();
runtime::Task<Result<std::string>> system_disable_https(bool remove_ca);
runtime::Task<Result<std::string>> system_https_status();

}  // namespace quarvo::proxy
