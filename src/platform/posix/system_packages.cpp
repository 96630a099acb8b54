#include "platform/system_packages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace quarvo::platform {
namespace {

namespace fs = std::filesystem;

// What a program printed for a question, kept while its file stays the same (the same file,
// size and change time): a system update that replaces the program asks again.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct Answer {
  Stamp stamp;
  std::string out;
  bool finished = true;                           // false: the program didn't end in time
  std::chrono::steady_clock::time_point asked{};  // when it was asked
};

// How long a program that didn't end in time (a busy machine) goes unasked: the queries of that
// while don't each wait for it again, and a later one finds its real answer.
constexpr auto kRetryUnanswered = std::chrono::seconds(30);
std::mutex& ANSWERS_LOCK = *new std::mutex();
std::map<std::pair<std::string, std::string>, Answer>& ANSWERS = *new std::map<std::pair<std::string, std::string>, Answer>();

// Long enough for a program that starts slowly on a busy machine, short enough to get past one
// that hangs.
constexpr auto kQuestionLimit = std::chrono::seconds(15);

// The standard output (then, when that is empty, the standard error) of the program run with
// `args`; empty when it can't be run or doesn't end within the limit. Kept while the program's
// file stays the same; one that didn't end is asked again after a while.
std::string ask(const SystemSearch& where, const fs::path& program, const std::vector<std::string>& args) {
  const auto stamp = stamp_of(program);
  if (!stamp) return {};
  std::string key_args;
  for (const auto& a : args) key_args += a + '\n';
  const auto key = std::make_pair(program.string(), key_args);
  {
    std::lock_guard lock(ANSWERS_LOCK);
    if (auto it = ANSWERS.find(key); it != ANSWERS.end() && it->second.stamp == *stamp &&
                                     (it->second.finished ||
                                      std::chrono::steady_clock::now() - it->second.asked < kRetryUnanswered)) {
      return it->second.out;
    }
  }
  Command command;
  command.program = program;
  command.args = args;
  const auto asked = std::chrono::steady_clock::now();
  auto run = run_captured(command, kQuestionLimit, 64 * 1024, where.stop);
  const bool finished = run && run->finished;
  std::string out = !finished ? std::string() : !util::trim(run->out).empty() ? run->out : run->err;
  std::lock_guard lock(ANSWERS_LOCK);
  ANSWERS[key] = Answer{*stamp, out, finished, asked};
  return out;
}

// A program of a build: a file that may be run and that nobody but the system (and this user,
// when Quarvo doesn't run as root) can have put there or can change (trusted_program).
bool is_program(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0 && trusted_program(p);
}

// A file or folder a build's package folder links to, under the same rule.
bool is_trusted(const fs::path& p) { return trusted_path(p); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && is_trusted(p);
}

// What a build's stem tells without looking at the system, by its first word: "php-8.2" is a PHP
// of the series 8.2. The kinds' names and main files live here alone.
struct StemFacts {
  std::string_view stem;  // the whole stem, or its first word before "-<series>"
  bool series;            // the stem goes on with the series ("php-8.2")
  std::string_view kind;
  std::string_view name;
  std::string_view bin_path;
};
constexpr StemFacts kStems[] = {
    {"node", false, "node", "Node.js", "node"},
    {"php", true, "php", "PHP", "php"},
    {"python", true, "python", "Python", "python"},
    {"mariadb", false, "mysql", "MariaDB", "bin/mariadbd"},
    {"mysql", false, "mysql", "MySQL", "bin/mysqld"},
    {"postgres", true, "postgres", "PostgreSQL", "bin/postgres"},
    {"redis", false, "redis", "Redis", "redis-server"},
    {"mongodb", false, "mongodb", "MongoDB", "bin/mongod"},
    {"caddy", false, "caddy", "Caddy", "caddy"},
    {"nginx", false, "nginx", "Nginx", "nginx"},
    {"apache", false, "apache", "Apache", "bin/apache2"},
};

const StemFacts& facts_of(std::string_view first_word) {
  for (const auto& f : kStems) {
    if (f.stem == first_word) return f;
  }
  std::abort();  // only the words of the table are asked for
}

// A build of the stem's first word and series (empty for a kind without one) whose main file
// links to `program`.
SystemBuild new_build(std::string_view first_word, const std::string& series, const fs::path& program,
                      bool from_path) {
  const StemFacts& f = facts_of(first_word);
  std::string stem(f.stem);
  if (f.series) stem += "-" + series;
  SystemBuild b{std::string(f.kind), std::move(stem), std::string(f.name), program, std::string(f.bin_path),
                {{std::string(f.bin_path), program}}};
  b.from_path = from_path;
  return b;
}

// A system path under the search's root ("/usr/bin" under "/" is /usr/bin).
fs::path under(const SystemSearch& where, std::string_view path) {
  return where.root / fs::path(std::string(path)).relative_path();
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::optional<unsigned> number(std::string_view text) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// "8.2" of "php8.2" with the prefix "php": the series a Debian program name carries.
std::optional<std::string> series_of_name(std::string_view file, std::string_view prefix) {
  if (!file.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = file.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!number(rest.substr(0, dot)) || !number(rest.substr(dot + 1))) return std::nullopt;
  return std::string(rest);
}

// The first "<digits>.<digits>" of a text, or with `parts` 1 its first number: the series a
// program reports ("Python 3.11.7" gives "3.11"; "postgres (PostgreSQL) 15.14" with 1 gives "15").
std::optional<std::string> series_in(std::string_view text, int parts) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (parts == 1) return std::string(text.substr(i, j - i));
    if (j + 1 < text.size() && text[j] == '.' && text[j + 1] >= '0' && text[j + 1] <= '9') {
      size_t k = j + 1;
      while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
      return std::string(text.substr(i, k - i));
    }
    i = j;
  }
  return std::nullopt;
}

// Newest series first: "8.3" before "8.2", "16" before "15".
bool newer_series(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& s) {
    std::vector<unsigned> out;
    size_t start = 0;
    while (start <= s.size()) {
      const size_t dot = s.find('.', start);
      const auto piece = std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      out.push_back(number(piece).value_or(0));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  return parts(a) > parts(b);
}

// The programs of a folder whose name is `prefix` followed by a series ("php8.2"), with it.
std::vector<std::pair<std::string, fs::path>> series_programs(const fs::path& folder, std::string_view prefix) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    auto series = series_of_name(file, prefix);
    if (series && is_program(it->path())) out.emplace_back(std::move(*series), it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return newer_series(a.first, b.first); });
  return out;
}

// The link of `file` to the first of `candidates` that exists, if any.
void link_first(std::vector<PackageLink>& layout, std::string file, std::initializer_list<fs::path> candidates) {
  for (const auto& c : candidates) {
    if (is_trusted(c)) {
      layout.push_back({std::move(file), c});
      return;
    }
  }
}

// The builds found so far of the kind, by the program each resolves to, so that what PATH finds
// isn't listed again.
bool already_found(const std::vector<SystemBuild>& found, std::string_view kind, const fs::path& program,
                   std::string_view id_stem) {
  const fs::path real = canonical_or_same(program);
  return std::any_of(found.begin(), found.end(), [&](const SystemBuild& b) {
    return b.kind == kind && (b.id_stem == id_stem || canonical_or_same(b.program) == real);
  });
}

std::optional<fs::path> on_path(const SystemSearch& where, std::string_view name) {
  if (where.path_text.empty()) return std::nullopt;
  return find_program(name, where.path_text);
}

// ---- The kinds ----------------------------------------------------------------------------------

void add_node(const SystemSearch& where, std::vector<SystemBuild>& out) {
  fs::path program = under(where, "/usr/bin/node");
  const bool own = is_program(program);
  if (!own) {
    auto found = on_path(where, "node");
    if (!found) return;
    program = *found;
  }
  SystemBuild b = new_build("node", "", program, !own);
  const fs::path folder = program.parent_path();
  link_first(b.layout, "npm", {folder / "npm"});
  link_first(b.layout, "npx", {folder / "npx"});
  out.push_back(std::move(b));
}

// PHP's series and extension folder, as the program itself tells them (no php.ini read).
std::pair<std::string, std::string> php_facts(const SystemSearch& where, const fs::path& program) {
  const std::string text = ask(where, program, {"-n", "-r", R"(echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION, "\n", PHP_EXTENSION_DIR, "\n";)"});
  const size_t line = text.find('\n');
  if (line == std::string::npos) return {};
  const std::string rest = text.substr(line + 1);
  return {std::string(util::trim(text.substr(0, line))), std::string(util::trim(rest.substr(0, rest.find('\n'))))};
}

SystemBuild php_build(const SystemSearch& where, const std::string& series, const fs::path& program, const fs::path& cgi,
                      bool from_path) {
  SystemBuild b = new_build("php", series, program, from_path);
  if (is_program(cgi)) b.layout.push_back({"php-cgi", cgi});
  const std::string ext = php_facts(where, program).second;
  if (!ext.empty() && is_folder(ext)) b.layout.push_back({"ext", fs::path(ext)});
  return b;
}

void add_php(const SystemSearch& where, std::vector<SystemBuild>& out) {
  const fs::path bin = under(where, "/usr/bin");
  for (const auto& [series, program] : series_programs(bin, "php")) {
    out.push_back(php_build(where, series, program, bin / ("php-cgi" + series), false));
  }
  auto found = on_path(where, "php");
  if (!found || already_found(out, "php", *found, "")) return;
  const std::string series = php_facts(where, *found).first;
  if (!series_of_name("php" + series, "php") || already_found(out, "php", *found, "php-" + series)) return;
  out.push_back(php_build(where, series, *found, found->parent_path() / "php-cgi", true));
}

void add_python(const SystemSearch& where, std::vector<SystemBuild>& out) {
  for (const auto& [series, program] : series_programs(under(where, "/usr/bin"), "python")) {
    out.push_back(new_build("python", series, program, false));
  }
  for (const char* name : {"python3", "python"}) {
    auto found = on_path(where, name);
    if (!found || already_found(out, "python", *found, "")) continue;
    const auto series = series_in(ask(where, *found, {"--version"}), 2);
    if (!series || !series->starts_with("3.") || already_found(out, "python", *found, "python-" + *series)) continue;
    out.push_back(new_build("python", *series, *found, true));
  }
}

void add_mysql(const SystemSearch& where, std::vector<SystemBuild>& out) {
  const fs::path sbin = under(where, "/usr/sbin");
  const fs::path bin = under(where, "/usr/bin");
  auto mariadb = [&](const fs::path& program, bool from_path) {
    SystemBuild b = new_build("mariadb", "", program, from_path);
    const fs::path folder = program.parent_path();
    link_first(b.layout, "bin/mariadb-install-db", {folder / "mariadb-install-db", bin / "mariadb-install-db"});
    link_first(b.layout, "bin/mariadb", {folder / "mariadb", bin / "mariadb"});
    out.push_back(std::move(b));
  };
  auto mysql = [&](const fs::path& program, bool from_path) {
    SystemBuild b = new_build("mysql", "", program, from_path);
    link_first(b.layout, "bin/mysql", {program.parent_path() / "mysql", bin / "mysql"});
    out.push_back(std::move(b));
  };
  // Debian's MariaDB also answers to mysqld, a link to mariadbd.
  const bool mysqld_is_mariadb = canonical_or_same(sbin / "mysqld").filename() == "mariadbd";
  if (is_program(sbin / "mariadbd")) {
    mariadb(sbin / "mariadbd", false);
  } else if (is_program(sbin / "mysqld")) {
    if (mysqld_is_mariadb) {
      mariadb(sbin / "mysqld", false);
    } else {
      mysql(sbin / "mysqld", false);
    }
  }
  if (!out.empty() && out.back().kind == "mysql") return;
  if (auto found = on_path(where, "mariadbd")) {
    mariadb(*found, true);
  } else if (auto mysqld = on_path(where, "mysqld")) {
    if (canonical_or_same(*mysqld).filename() == "mariadbd") {
      mariadb(*mysqld, true);
    } else {
      mysql(*mysqld, true);
    }
  }
}

void add_postgres(const SystemSearch& where, std::vector<SystemBuild>& out) {
  std::vector<std::pair<std::string, fs::path>> folders;
  std::error_code ec;
  for (fs::directory_iterator it(under(where, "/usr/lib/postgresql"), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string major = it->path().filename().string();
    const fs::path bin = it->path() / "bin";
    if (number(major) && is_folder(bin) && is_program(bin / "postgres")) folders.emplace_back(major, bin);
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return newer_series(a.first, b.first); });
  // The package folder's "bin" is the server's whole folder (initdb, pg_ctl beside it).
  const auto postgres = [&](const std::string& major, const fs::path& program, bool from_path) {
    SystemBuild b = new_build("postgres", major, program, from_path);
    b.layout = {{"bin", program.parent_path()}};
    out.push_back(std::move(b));
  };
  for (const auto& [major, folder] : folders) postgres(major, folder / "postgres", false);
  auto found = on_path(where, "postgres");
  if (!found || !is_folder(found->parent_path()) || already_found(out, "postgres", *found, "")) return;
  const auto major = series_in(ask(where, *found, {"--version"}), 1);
  if (!major || already_found(out, "postgres", *found, "postgres-" + *major)) return;
  postgres(*major, *found, true);
}

// A kind the system has one build of at a time: its Debian path, else the first name on PATH;
// `more` adds the rest of its package folder.
void add_single(const SystemSearch& where, std::vector<SystemBuild>& out, std::string_view first_word,
                std::string_view debian_path, std::initializer_list<std::string_view> path_names,
                const std::function<void(SystemBuild&)>& more = {}) {
  fs::path program = under(where, debian_path);
  const bool own = is_program(program);
  if (!own) {
    std::optional<fs::path> found;
    for (auto name : path_names) {
      if ((found = on_path(where, name))) break;
    }
    if (!found) return;
    program = *found;
  }
  SystemBuild b = new_build(first_word, "", program, !own);
  if (more) more(b);
  out.push_back(std::move(b));
}

void add_nginx(const SystemSearch& where, std::vector<SystemBuild>& out) {
  add_single(where, out, "nginx", "/usr/sbin/nginx", {"nginx"}, [&](SystemBuild& b) {
    const fs::path conf = under(where, "/etc/nginx");
    for (const char* f : {"mime.types", "fastcgi_params", "fastcgi.conf", "scgi_params", "uwsgi_params"}) {
      link_first(b.layout, std::string("conf/") + f, {conf / f});
    }
  });
}

void add_apache(const SystemSearch& where, std::vector<SystemBuild>& out) {
  add_single(where, out, "apache", "/usr/sbin/apache2", {"apache2"}, [&](SystemBuild& b) {
    link_first(b.layout, "modules", {under(where, "/usr/lib/apache2/modules")});
    link_first(b.layout, "conf/mime.types", {under(where, "/etc/mime.types")});
  });
}

}  // namespace

CatalogPlatform catalog_platform() {
#if defined(__aarch64__)
  return {"linux", "arm64"};
#else
  return {"linux", "x64"};
#endif
}

std::vector<SystemBuild> find_system_builds(const SystemSearch& where) {
  std::vector<SystemBuild> out;
  add_node(where, out);
  add_php(where, out);
  add_python(where, out);
  add_mysql(where, out);
  add_postgres(where, out);
  add_single(where, out, "redis", "/usr/bin/redis-server", {"redis-server"});
  add_single(where, out, "mongodb", "/usr/bin/mongod", {"mongod"});
  add_single(where, out, "caddy", "/usr/bin/caddy", {"caddy"});
  add_nginx(where, out);
  add_apache(where, out);
  return out;
}

std::vector<SystemBuild> find_system_builds() {
  SystemSearch where;
  where.path_text = path_variable();
  return find_system_builds(where);
}

std::optional<SystemStem> system_stem(std::string_view id_stem) {
  for (const auto& f : kStems) {
    const bool whole = id_stem == f.stem;
    const bool with_series = f.series && id_stem.size() > f.stem.size() + 1 && id_stem.starts_with(f.stem) &&
                             id_stem[f.stem.size()] == '-';
    if (whole || with_series) return SystemStem{std::string(f.kind), std::string(f.name), std::string(f.bin_path)};
  }
  return std::nullopt;
}

std::vector<SystemKind> system_kinds() {
  return {
      {"node", "node", "Node.js", "sudo apt install nodejs npm"},
      {"php", "php", "PHP", "sudo apt install php-cli php-cgi"},
      {"python", "python", "Python", "sudo apt install python3"},
      {"mysql", "mariadb", "MariaDB", "sudo apt install mariadb-server"},
      {"postgres", "postgres", "PostgreSQL", "sudo apt install postgresql"},
      {"redis", "redis", "Redis", "sudo apt install redis-server"},
      {"mongodb", "mongodb", "MongoDB",
       "download MongoDB's own Linux build and add its folder under Add package, Existing folder"},
      {"caddy", "caddy", "Caddy", "sudo apt install caddy"},
      {"nginx", "nginx", "Nginx", "sudo apt install nginx"},
      {"apache", "apache", "Apache", "sudo apt install apache2"},
  };
}

}  // namespace quarvo::platform
