#include "platform/server_builds.hpp"

namespace quarvo::platform {

std::vector<std::string> mysql_leading_args() { return {"--no-defaults"}; }

std::vector<std::string> mariadb_install_args() { return {"--auth-root-authentication-method=normal"}; }

std::vector<std::string> mysql_server_args() { return {"--socket=mysql.sock"}; }

std::vector<std::string> postgres_server_args() { return {"-c", "unix_socket_directories=."}; }

}  // namespace quarvo::platform
