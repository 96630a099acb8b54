/*
 * Makes, stores and reads back the superuser password of a database service, and builds the
 * connection URL and the login that clients use. The password file is the only state kept here:
 * nothing is cached, so a new password counts only once store_database_password has written it.
 * Reading accepts just the form that new_database_password produces, so the two must change
 * together.
 */
#include "process/database_credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "records/env_file.hpp"
#include "util/utf8.hpp"

namespace quarvo::process {

namespace {

// 16 bytes become 32 hexadecimal digits. The reader demands exactly that length, so changing this
// makes it refuse passwords already stored.
constexpr size_t kPasswordBytes = 16;

bool is_hex_password(std::string_view text) {
  if (text.size() != kPasswordBytes * 2) return false;
  for (const char c : text) {
    // Upper-case digits fail too, since new passwords are written in lower case.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> database_superuser(records::ServiceKind kind) {
  if (kind == records::ServiceKind::Mysql) return "root";
  if (kind == records::ServiceKind::Postgres) return "postgres";
  return std::nullopt;
}

Result<std::optional<std::string>> read_database_password(const std::string& env_id, const std::string& service_id) {
  const auto file = records::service_password_file(env_id, service_id);
  auto text = platform::read_file_if_present(file);
  if (!text) return fail(fmt::format("Couldn't read {}: {}", util::path_text(file), text.error()));
  // A missing file is a success that holds no password, which callers tell apart from a failed
  // read. An existing but empty file goes on and fails the length check.
  if (!*text) return std::optional<std::string>();
  const std::string password(util::trim(**text));
  // Only what this program writes: a file made otherwise is no password of ours.
  if (!is_hex_password(password)) {
    return fail(fmt::format("{} holds no password Quarvo made. Remove the file and start the service again to "
                            "give its superuser a new one.",
                            util::path_text(file)));
  }
  return std::optional<std::string>(password);
}

std::string new_database_password() {
  std::array<uint8_t, kPasswordBytes> bytes{};
  platform::random_bytes(bytes);
  std::string out;
  // The width of two keeps leading zeros: a byte of 10 gives "0a", not "a", so the length never
  // varies.
  for (const uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The form isn't checked here: anything but 32 lower-case hexadecimal digits would be stored and
// then refused by read_database_password.
Status store_database_password(const std::string& env_id, const std::string& service_id, std::string_view password) {
  const auto file = records::service_password_file(env_id, service_id);
  if (auto made = platform::create_private_dir(file.parent_path(), false); !made) {
    return fail(fmt::format("Cannot create {}: {}", util::path_text(file.parent_path()), made.error()));
  }
  if (auto written = platform::write_fresh_file(file, password, platform::FileAccess::OwnerOnly); !written) {
    return fail(fmt::format("Cannot write {}: {}", util::path_text(file), written.error()));
  }
  return {};
}

std::optional<std::string> database_connection_url(const records::ServiceConfig& service,
                                                   const std::optional<std::string>& password) {
  const auto user = database_superuser(service.kind);
  if (!user || !service.port) return std::nullopt;
  const std::string login = password ? fmt::format("{}:{}", *user, *password) : std::string(*user);
  if (service.kind == records::ServiceKind::Mysql) return fmt::format("mysql://{}@127.0.0.1:{}", login, *service.port);
  return fmt::format("postgres://{}@127.0.0.1:{}/postgres", login, *service.port);
}

Result<std::string> services_database_login(const std::string& env_id, const std::string& service_id) {
  auto env = records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
  if (!env) return fail(std::move(env.error()));
  const auto service = std::find_if(env->services.begin(), env->services.end(),
                                    [&](const records::ServiceConfig& s) { return s.id == service_id; });
  if (service == env->services.end()) return fail(fmt::format("Service not found: {}", service_id));
  const auto user = database_superuser(service->kind);
  // Leaving here keeps the password file of any other kind of service from being looked for.
  if (!user) return fail(fmt::format("{} is no MariaDB, MySQL or PostgreSQL service.", service->name));
  auto password = read_database_password(env_id, service_id);
  if (!password) return fail(std::move(password.error()));
  json::Ordered o = json::Ordered::object();
  o["user"] = std::string(*user);
  // The read has succeeded by now, so this asks only whether a password is stored; if not, the key
  // is left out, not set to null.
  if (*password) o["password"] = **password;
  return json::compact(o);
}

}  // namespace quarvo::process
