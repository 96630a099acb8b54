#include "process/database_launchers.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/executables.hpp"
#include "platform/server_builds.hpp"
#include "process/launch_plan.hpp"
#include "records/env_file.hpp"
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

// MySQL's server is named mysqld; anything else (mariadbd) is MariaDB.
bool is_mysql(const fs::path& executable) { return executable_stem(executable).starts_with("mysqld"); }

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

runtime::Task<Status> run_init_command(fs::path program, std::vector<std::string> args, std::string cwd,
                                       EnvMap environment) {
  platform::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  for (const auto& [name, value] : environment) spec.env.push_back(name + "=" + value);
  auto spawned = platform::spawn_child(spec);
  if (!spawned) co_return fail(fmt::format("Init failed: {}", spawned.error()));
  platform::ChildProcess process = std::move(*spawned);

  using namespace asio::experimental::awaitable_operators;
  auto out = read_all(process.take_stdout());
  auto err = read_all(process.take_stderr());
  auto [out_text, err_text] = co_await (std::move(out) && std::move(err));
  auto exit = co_await process.wait();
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
  fs::create_directories(data_dir, ec);
  const std::string data_text = data_dir.string();
  const auto leading = platform::mysql_leading_args();
  // Temporary tables go to a folder of the service's own: in the shared temporary folder, servers
  // started together removed each other's, and the install tool failed on it.
  const fs::path temp_dir = records::service_temp_dir(ctx.env.id, ctx.service.id);
  fs::create_directories(temp_dir, ec);
  const std::string temp_arg = "--tmpdir=" + temp_dir.string();

  if (!fs::exists(data_dir / "mysql", ec)) {
    fs::path tool;
    std::vector<std::string> args;
    if (is_mysql(*ctx.executable)) {
      tool = *ctx.executable;
      const fs::path parent = ctx.package_dir.parent_path();
      args = joined(leading, {"--initialize-insecure", "--datadir=" + data_text, "--basedir=" + parent.string(),
                               temp_arg});
    } else {
      auto found = find_first_existing(ctx.package_dir, {"mariadb-install-db.exe", "mysql_install_db.exe"});
      if (!found) co_return fail("mariadb-install-db not found in the MariaDB package");
      tool = std::move(*found);
      args = joined(joined(leading, {"--datadir=" + data_text}), platform::mariadb_install_args(temp_dir.string()));
    }
    auto initialised = co_await run_init_command(std::move(tool), std::move(args), ctx.cwd, ctx.environment);
    if (!initialised) co_return fail(std::move(initialised.error()));
  }

  auto args = joined(leading, {"--datadir=" + data_text, fmt::format("--port={}", port),
                               "--bind-address=127.0.0.1", "--console", temp_arg});
  co_return single_spec_plan(
      plain_spec(ctx.cwd, ctx.environment, *ctx.executable, joined(std::move(args), platform::mysql_server_args()), port));
}

runtime::Task<Result<LaunchPlan>> postgres_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("PostgreSQL service needs a port");
  const uint16_t port = *ctx.service.port;
  const fs::path data_dir = records::service_data_dir(ctx.env.id, ctx.service.id);
  std::error_code ec;
  // initdb wants to create the folder itself (or find it empty): only its parent is made here.
  fs::create_directories(data_dir.parent_path(), ec);
  const std::string data_text = data_dir.string();

  if (!fs::exists(data_dir / "PG_VERSION", ec)) {
    fs::path initdb = ctx.package_dir / platform::executable_file_name("initdb.exe");
    fs::create_directories(data_dir, ec);
    std::vector<std::string> args = {"-D", data_text, "-U", "postgres", "--auth=trust", "-E", "UTF8"};
    auto initialised = co_await run_init_command(std::move(initdb), std::move(args), ctx.cwd, ctx.environment);
    if (!initialised) co_return fail(std::move(initialised.error()));
  }

  co_return single_spec_plan(plain_spec(
      ctx.cwd, ctx.environment, *ctx.executable,
      joined({"-D", data_text, "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1"},
             platform::postgres_server_args()),
      port));
}

}  // namespace quarvo::process
