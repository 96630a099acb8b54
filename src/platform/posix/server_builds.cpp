#include "platform/server_builds.hpp"

#include "platform/accounts.hpp"

namespace quarvo::platform {

std::vector<std::string> mysql_leading_args() { return {"--no-defaults"}; }

std::vector<std::string> mariadb_install_args(const std::string& temp_dir) {
  // Without the test database the script makes no anonymous accounts either (and no database
  // open to every account). It hands options it doesn't know to the server it runs.
  return {"--auth-root-authentication-method=normal", "--skip-test-db", "--tmpdir=" + temp_dir};
}

std::vector<std::string> mysql_server_args(const std::optional<std::filesystem::path>& socket_dir) {
  std::vector<std::string> args = {socket_dir ? "--socket=" + (*socket_dir / "mysqld.sock").string()
                                              : std::string("--socket=mysql.sock")};
  // As root the server refuses to start unless told which account to keep: this one, whose
  // data root it lives in.
  if (const auto account = server_account()) args.push_back("--user=" + account->user);
  return args;
}

std::vector<std::string> postgres_server_args(const std::optional<std::filesystem::path>& socket_dir) {
  return {"-c", "unix_socket_directories=" + (socket_dir ? socket_dir->string() : std::string("."))};
}

const std::vector<std::string>& php_extensions_built_in_elsewhere() {
  // What `php -m` of the vendors' Windows builds lists, PHP's own parts aside (Core, date, hash,
  // json, pcre, random, Reflection, SPL, standard): their configuration compiles in what is on by
  // default, and ships the rest (zip, mbstring, openssl, mysqli ...) as libraries to choose.
  // Debian's PHP has filter, libxml, session and zlib compiled in and the others in packages of
  // their own (php8.2-xml, -mysql, -bcmath, -readline, -common).
  static const std::vector<std::string> kModules = {
      "libxml", "zlib",  "filter",   "session",  "mysqlnd", "pdo",       "xml",       "dom",       "simplexml",
      "xmlreader", "xmlwriter", "bcmath", "calendar", "ctype", "iconv", "phar", "readline", "tokenizer"};
  return kModules;
}

}  // namespace quarvo::platform
