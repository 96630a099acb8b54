#pragma once
// The bodies of the six shared-tool commands. Each opens addresses through the opener it is
// given (the desktop's default browser), always the tool's name behind the local proxy.

#include <functional>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::tools {

using Opener = std::function<Status(const std::string& url)>;

// Mailpit: installed, running, url, smtpHost, smtpPort, then catalogId, total, unread, error
// when they have a value. Settings that can't be read (the address's port) fail the status.
runtime::Task<Result<std::string>> mail_status();
runtime::Task<Status> open_mail(Opener open);
runtime::Task<Status> stop_mail();

// phpMyAdmin: installed, running, url, then catalogId, phpCatalogId, error when they have one.
Result<std::string> phpmyadmin_status();
// With both ids, a MariaDB/MySQL service is started first (when it isn't starting or running)
// and phpMyAdmin opens on its server.
runtime::Task<Status> open_phpmyadmin(std::optional<std::string> env_id, std::optional<std::string> service_id,
                                      Opener open);
runtime::Task<Status> stop_phpmyadmin_server();

}  // namespace quarvo::tools
