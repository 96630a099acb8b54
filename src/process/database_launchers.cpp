#include "process/database_launchers.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/accounts.hpp"
#include "platform/child_process.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/server_builds.hpp"
#include "process/crash_record.hpp"
#include "process/database_credentials.hpp"
#include "process/launch_plan.hpp"
#include "records/env_file.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

namespace fs = std::filesystem;

namespace {

constexpr size_t kInitLinesKept = 8;

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

runtime::Task<std::string> read_all(platform::OutputPipe pipe) {
  std::string out;
  std::vector<char> buffer(8192);
  for (;;) {
    auto n = co_await pipe.read_some(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  co_return out;
}

// The folder of the server's socket, made for the user alone where the platform has one: a short
// path (the data folder's is often longer than a socket's may be), so that a client can use the
// socket.
runtime::Task<Result<std::optional<fs::path>>> service_sockets(const LaunchContext& ctx) {
  auto make = [env_id = ctx.service.env_id, id = ctx.service.id] { return records::make_service_socket_dir(env_id, id); };
  co_return co_await runtime::run_blocking(std::move(make));
}

// MySQL's server is named mysqld; anything else (mariadbd) is MariaDB.
bool is_mysql(const fs::path& executable) { return executable_stem(executable).starts_with("mysqld"); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// What a data folder holds before a start: a database (its marker is there), nothing (missing or
// empty: a new one is initialised), or files without a database, which are never initialised over.
enum class DataFolderState { Database, Nothing, Foreign };

DataFolderState data_folder_state(const fs::path& dir, const std::string& marker) {
  std::error_code ec;
  if (fs::exists(dir / marker, ec)) return DataFolderState::Database;
  const auto status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::not_found) return DataFolderState::Nothing;
  if (fs::is_directory(status) && fs::is_empty(dir, ec) && !ec) return DataFolderState::Nothing;
  return DataFolderState::Foreign;
}

std::string foreign_folder_text(const fs::path& dir, std::string_view marker_kind, const std::string& marker,
                                const std::string& service_name) {
  return fmt::format(
      "The data folder {} holds files but no database (it has no \"{}\" {}), so Quarvo won't initialise a new "
      "database over them. Move the files elsewhere or delete the folder, then start {} again.",
      util::path_text(dir), marker, marker_kind, service_name);
}

// How one database kind initialises its data folder.
struct Initialisation {
  fs::path data_dir;                // where the database lives
  fs::path staging;                 // where it is made, beside it
  std::string marker;               // what an initialised folder holds
  std::string_view marker_kind;     // "folder" or "file", for the messages
  fs::path tool;
  std::vector<std::string> args;    // the tool's, naming the staging folder
};

// All or nothing: the tool makes the database in the staging folder (what an earlier, interrupted
// initialisation left there is removed first), and only once it has succeeded is the folder
// renamed into place. Whenever the program ends meanwhile, the data folder is either still missing
// (or empty), so the next start initialises it again, or whole.
runtime::Task<Status> initialise_in_place(Initialisation init, const LaunchContext& ctx) {
  auto prepare = [staging = init.staging] {
    remove_quietly(staging);
    std::error_code ec;
    fs::create_directories(staging.parent_path(), ec);
  };
  co_await runtime::run_blocking(std::move(prepare));
  auto ran = co_await run_init_command(init.tool, init.args, ctx.cwd, ctx.environment, ctx.service.id, ctx.env.id);
  auto place = [init, ran = std::move(ran), name = ctx.service.name]() -> Status {
    if (!ran) {
      remove_quietly(init.staging);
      return ran;
    }
    std::error_code ec;
    if (!fs::exists(init.staging / init.marker, ec)) {
      remove_quietly(init.staging);
      return fail(fmt::format("Init failed: the tool ended without making a database (no \"{}\" in {})",
                              init.marker, util::path_text(init.staging)));
    }
    // An empty data folder gives way (rename doesn't replace a folder everywhere).
    if (data_folder_state(init.data_dir, init.marker) != DataFolderState::Nothing) {
      remove_quietly(init.staging);
      return fail(foreign_folder_text(init.data_dir, init.marker_kind, init.marker, name));
    }
    fs::remove(init.data_dir, ec);
    fs::rename(init.staging, init.data_dir, ec);
    if (ec) return fail(fmt::format("Init failed: {}", util::os_error_text(ec)));
    return {};
  };
  co_return co_await runtime::run_blocking(std::move(place));
}

struct Password {
  std::string text;
  bool is_new = false;  // made now, not stored yet
};

Result<Password> stored_or_new_password(const LaunchContext& ctx) {
  auto stored = read_database_password(ctx.env.id, ctx.service.id);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) return Password{std::move(**stored), false};
  return Password{new_database_password(), true};
}

// The server in single-user mode (it opens no socket) sets the superuser's password from its
// input (an error in it ends the server with a failure), then pg_hba.conf asks TCP logins for it.
runtime::Task<Status> give_postgres_password(const LaunchContext& ctx, fs::path data_dir, std::string password) {
  std::vector<std::string> args = {"--single", "-D", data_dir.string(), "-c", "exit_on_error=on", "postgres"};
  auto set = co_await run_init_command(*ctx.executable, std::move(args), ctx.cwd, ctx.environment, ctx.service.id,
                                       ctx.env.id, postgres_password_input(password));
  if (!set) co_return set;
  const fs::path hba = data_dir / "pg_hba.conf";
  const fs::path kept = data_dir / "pg_hba.conf.trust";
  std::error_code ec;
  if (!fs::exists(kept, ec) && fs::exists(hba, ec)) {
    fs::rename(hba, kept, ec);
    if (ec) co_return fail(fmt::format("Cannot move {} aside: {}", util::path_text(hba), util::os_error_text(ec)));
  }
  const Status written = platform::write_fresh_file(hba, postgres_hba_text(), platform::FileAccess::OwnerOnly);
  if (!written) co_return fail(fmt::format("Cannot write {}: {}", util::path_text(hba), written.error()));
  co_return Status{};
}

}  // namespace

std::optional<fs::path> find_first_existing(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const fs::path candidate = dir / platform::executable_file_name(name);
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string init_failure_text(std::optional<int> code, std::string_view out, std::string_view err) {
  const std::string all = util::lossy_utf8(out) + "\n" + util::lossy_utf8(err);
  const std::string_view text = util::trim(all);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  const size_t first = lines.size() > kInitLinesKept ? lines.size() - kInitLinesKept : 0;
  std::string kept;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) kept += '\n';
    kept += lines[i];
  }
  return fmt::format("Init failed (exit {}): {}", code ? std::to_string(*code) : std::string("?"), kept);
}

std::string mysql_root_password_sql(std::string_view password) {
  // One ALTER USER for every root account there is (the install tool makes them for localhost,
  // 127.0.0.1, ::1 and the machine's name; MySQL's only for localhost): a root left without the
  // password would still let anyone in whose address resolves to its host.
  return fmt::format(
      "SET @quarvo_roots = (SELECT GROUP_CONCAT(CONCAT(QUOTE(User), '@', QUOTE(Host), ' IDENTIFIED BY ', "
      "QUOTE('{}')) SEPARATOR ', ') FROM mysql.user WHERE User = 'root');\n"
      "SET @quarvo_sql = IFNULL(CONCAT('ALTER USER ', @quarvo_roots), 'DO 0');\n"
      "PREPARE quarvo_roots FROM @quarvo_sql;\n"
      "EXECUTE quarvo_roots;\n"
      "DEALLOCATE PREPARE quarvo_roots;\n",
      password);
}

std::string postgres_password_input(std::string_view password) {
  return fmt::format("ALTER ROLE postgres PASSWORD '{}';\n", password);
}

std::string postgres_hba_text() {
  return "# Written by Quarvo when it gave the superuser \"postgres\" a password. Logins over TCP ask for\n"
         "# a password; only the server's socket, in a folder that no other user can reach, is\n"
         "# trusted. The file before is kept as pg_hba.conf.trust.\n"
         "\n"
         "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
         "local   all             all                                     trust\n"
         "host    all             all             127.0.0.1/32            scram-sha-256\n"
         "host    all             all             ::1/128                 scram-sha-256\n"
         "local   replication     all                                     trust\n"
         "host    replication     all             127.0.0.1/32            scram-sha-256\n"
         "host    replication     all             ::1/128                 scram-sha-256\n";
}

runtime::Task<Status> run_init_command(fs::path program, std::vector<std::string> args, std::string cwd,
                                       EnvMap environment) {
  return run_init_command(std::move(program), std::move(args), std::move(cwd), std::move(environment), "", "");
}

runtime::Task<Status> run_init_command(fs::path program, std::vector<std::string> args, std::string cwd,
                                       EnvMap environment, std::string service_id, std::string env_id) {
  return run_init_command(std::move(program), std::move(args), std::move(cwd), std::move(environment),
                          std::move(service_id), std::move(env_id), std::nullopt);
}

runtime::Task<Status> run_init_command(fs::path program, std::vector<std::string> args, std::string cwd,
                                       EnvMap environment, std::string service_id, std::string env_id,
                                       std::optional<std::string> input) {
  platform::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.stdin_data = std::move(input);
  for (const auto& [name, value] : environment) spec.env.push_back(name + "=" + value);
  auto spawned = platform::spawn_child(spec);
  if (!spawned) co_return fail(fmt::format("Init failed: {}", spawned.error()));
  platform::ChildProcess process = std::move(*spawned);
  // In the crash record while it runs: a run that ends meanwhile has it ended by the next one,
  // before that one initialises the folder again. However this ends, it is forgotten.
  struct Recorded {
    uint32_t pid = 0;
    uint64_t mark = 0;
    ~Recorded() {
      if (mark != 0) forget_process(pid, mark);
    }
  } recorded{process.pid(), platform::process_start_mark(process.pid()).value_or(0)};
  if (recorded.mark != 0) {
    record_process({std::move(service_id), std::move(env_id), recorded.pid, recorded.mark,
                    platform::TreeSignal::Terminate, process.tree()->mark()});
    // A tool that can't be recorded doesn't run (the process is ended with its handle).
    const Status saved = co_await save_crash_record();
    if (!saved) co_return fail(saved.error());
  }

  using namespace asio::experimental::awaitable_operators;
  auto out = read_all(process.take_stdout());
  auto err = read_all(process.take_stderr());
  auto [out_text, err_text] = co_await (std::move(out) && std::move(err));
  auto exit = co_await process.wait();
  forget_process(recorded.pid, recorded.mark);
  (void)co_await save_crash_record();
  if (!exit) co_return fail(fmt::format("Init failed: {}", exit.error()));
  if (!exit->signal && exit->code == 0) co_return Status{};
  const std::optional<int> code = exit->signal ? std::nullopt : std::optional<int>(exit->code);
  co_return fail(init_failure_text(code, out_text, err_text));
}

runtime::Task<Result<LaunchPlan>> mysql_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("MariaDB/MySQL service needs a port");
  const uint16_t port = *ctx.service.port;
  const fs::path data_dir = records::service_data_dir(ctx.env.id, ctx.service.id);
  std::error_code ec;
  const std::string data_text = data_dir.string();
  const auto leading = platform::mysql_leading_args();
  // Temporary tables go to a folder of the service's own: in the shared temporary folder, servers
  // started together removed each other's, and the install tool failed on it.
  const fs::path temp_dir = records::service_temp_dir(ctx.env.id, ctx.service.id);
  fs::create_directories(temp_dir, ec);
  if (ec) {
    co_return fail(fmt::format("Cannot create {}, the folder of {}'s temporary tables: {}", util::path_text(temp_dir),
                               ctx.service.name, util::os_error_text(ec)));
  }
  const std::string temp_arg = "--tmpdir=" + temp_dir.string();

  const auto state = data_folder_state(data_dir, "mysql");
  if (state == DataFolderState::Foreign) co_return fail(foreign_folder_text(data_dir, "folder", "mysql", ctx.service.name));
  if (state == DataFolderState::Nothing) {
    Initialisation init{data_dir, records::service_init_dir(ctx.env.id, ctx.service.id), "mysql", "folder", {}, {}};
    const std::string staging_text = init.staging.string();
    if (is_mysql(*ctx.executable)) {
      init.tool = *ctx.executable;
      const fs::path parent = ctx.package_dir.parent_path();
      init.args = joined(leading, {"--initialize-insecure", "--datadir=" + staging_text,
                                   "--basedir=" + parent.string(), temp_arg});
    } else {
      auto found = find_first_existing(ctx.package_dir, {"mariadb-install-db.exe", "mysql_install_db.exe"});
      if (!found) co_return fail("mariadb-install-db not found in the MariaDB package");
      init.tool = std::move(*found);
      init.args = joined(joined(leading, {"--datadir=" + staging_text}), platform::mariadb_install_args(temp_dir.string()));
    }
    auto initialised = co_await initialise_in_place(std::move(init), ctx);
    if (!initialised) co_return fail(std::move(initialised.error()));
  }

  // Files the server reads and writes for SQL (LOAD DATA INFILE, SELECT ... INTO OUTFILE) stay in
  // a folder of the service's own: anyone who logs in as root could otherwise write any file this
  // user may (a PHP file into a project's public folder, say). Beside the data folder, where
  // MariaDB takes every folder for a database; made at every start, for data folders made before.
  const fs::path files_dir = records::service_files_dir(ctx.env.id, ctx.service.id);
  auto made = platform::create_private_dir(files_dir, false);
  if (!made) {
    co_return fail(fmt::format("Cannot create {}, the only folder {} may read and write files in through SQL: {}",
                               util::path_text(files_dir), ctx.service.name, made.error()));
  }
  // Every root account gets the stored password before the server takes a connection; a data
  // folder without one (new, or made before passwords) gets a new one, stored first.
  auto password = stored_or_new_password(ctx);
  if (!password) co_return fail(std::move(password.error()));
  const fs::path init_file = temp_dir / "quarvo-root-password.sql";
  const Status written =
      platform::write_fresh_file(init_file, mysql_root_password_sql(password->text), platform::FileAccess::OwnerOnly);
  if (!written) co_return fail(fmt::format("Cannot write {}: {}", util::path_text(init_file), written.error()));
  const Status stored = password->is_new ? store_database_password(ctx.env.id, ctx.service.id, password->text) : Status{};
  if (!stored) co_return fail(stored.error());
  auto sockets = co_await service_sockets(ctx);
  if (!sockets) co_return fail(std::move(sockets.error()));
  auto args = joined(leading, {"--datadir=" + data_text, fmt::format("--port={}", port),
                               "--bind-address=127.0.0.1", "--console", temp_arg,
                               "--secure-file-priv=" + files_dir.string(), "--init-file=" + init_file.string()});
  LaunchSpec spec = plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                               joined(std::move(args), platform::mysql_server_args(*sockets)), port);
  // It says why it stops on its console, among notes of its shutdown: its error lines tell.
  spec.exit_reason = ExitReason{{}, {"[ERROR]"}, {}};
  LaunchPlan plan = single_spec_plan(std::move(spec));
  // The server takes its shutdown signal only once its storage is up.
  plan.stop_waits_for_start = true;
  co_return plan;
}

runtime::Task<Result<LaunchPlan>> postgres_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("PostgreSQL service needs a port");
  if (platform::runs_with_full_rights()) {
    co_return fail(fmt::format("PostgreSQL doesn't run as {}: start Quarvo as an ordinary user to use it.",
                               platform::full_rights_name()));
  }
  const uint16_t port = *ctx.service.port;
  const fs::path data_dir = records::service_data_dir(ctx.env.id, ctx.service.id);
  const std::string data_text = data_dir.string();

  const auto state = data_folder_state(data_dir, "PG_VERSION");
  if (state == DataFolderState::Foreign) {
    co_return fail(foreign_folder_text(data_dir, "file", "PG_VERSION", ctx.service.name));
  }
  auto password = stored_or_new_password(ctx);
  if (!password) co_return fail(std::move(password.error()));
  if (state == DataFolderState::Nothing) {
    // initdb reads the password from its file (stored first), trusts only the socket and asks
    // TCP logins for the password. It creates the staging folder itself (its parent is made
    // first).
    const Status stored =
        password->is_new ? store_database_password(ctx.env.id, ctx.service.id, password->text) : Status{};
    if (!stored) co_return fail(stored.error());
    Initialisation init{data_dir, records::service_init_dir(ctx.env.id, ctx.service.id), "PG_VERSION", "file",
                        ctx.package_dir / platform::executable_file_name("initdb.exe"), {}};
    init.args = {"-D", init.staging.string(), "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
                 "--pwfile=" + records::service_password_file(ctx.env.id, ctx.service.id).string(), "-E", "UTF8"};
    auto initialised = co_await initialise_in_place(std::move(init), ctx);
    if (!initialised) co_return fail(std::move(initialised.error()));
  } else if (password->is_new) {
    // A cluster made before passwords: it gets one now, before the server takes a connection.
    auto given = co_await give_postgres_password(ctx, data_dir, password->text);
    if (!given) co_return fail(std::move(given.error()));
    const Status stored = store_database_password(ctx.env.id, ctx.service.id, password->text);
    if (!stored) co_return fail(stored.error());
  }

  auto sockets = co_await service_sockets(ctx);
  if (!sockets) co_return fail(std::move(sockets.error()));
  LaunchSpec spec = plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                               joined({"-D", data_text, "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1"},
                                      platform::postgres_server_args(*sockets)),
                               port);
  // Its last lines say why it stops (the cause, a hint, the fatal line).
  spec.exit_reason = ExitReason{};
  co_return single_spec_plan(std::move(spec));
}

}  // namespace quarvo::process
