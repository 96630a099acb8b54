#include "ipc/command_table.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "json/read.hpp"

namespace quarvo::ipc {
namespace {

using enum ArgKind;

const ArgSpec kEnvId{"envId", Text};
const ArgSpec kServiceId{"serviceId", Text};
const ArgSpec kCatalogId{"catalogId", Text};

std::vector<CommandSpec> make_specs() {
  const Mode Q = Mode::Quick;
  const Mode T = Mode::Task;
  return {
      {"envs_list", Q, {}},
      {"envs_get", Q, {kEnvId}},
      {"envs_create", T, {{"input", Record, "CreateEnvInput"}}},
      {"envs_update", T, {kEnvId, {"patch", Record, "UpdateEnvInput"}}},
      {"envs_remove", T, {kEnvId, {"deleteFiles", OptBool}}},
      {"envs_add_service", T, {kEnvId, {"input", Record, "AddServiceInput"}}},
      {"envs_update_service", T, {kEnvId, kServiceId, {"patch", Record, "UpdateServiceInput"}}},
      {"envs_remove_service", T, {kEnvId, kServiceId}},
      {"envs_open_folder", Q, {kEnvId}},
      {"envs_open_browser", Q, {kEnvId}},
      {"envs_open_terminal", Q, {kEnvId}},
      {"envs_open_editor", Q, {kEnvId}},
      {"envs_read_config", T, {kEnvId, kServiceId}},
      {"envs_test_config", T, {kEnvId, kServiceId, {"content", Text}}},
      {"envs_write_config", T, {kEnvId, kServiceId, {"content", Text}, {"force", OptBool}}},
      {"envs_reset_config", Q, {kEnvId, kServiceId}},
      {"envs_open_config", Q, {kEnvId, kServiceId}},
      {"envs_php_ini", T, {kEnvId, kServiceId}},
      {"templates_list", Q, {}},
      {"services_start", T, {kEnvId, kServiceId}},
      {"services_stop", T, {kEnvId, kServiceId}},
      {"services_restart", T, {kEnvId, kServiceId}},
      {"services_start_all", T, {kEnvId}},
      {"services_stop_all", T, {kEnvId}},
      {"services_force_stop", T, {kEnvId, kServiceId}},
      {"services_kill_process", T, {kEnvId, kServiceId, {"pid", U32}}},
      {"services_inspect", T, {kEnvId, kServiceId}},
      {"services_statuses", Q, {}},
      {"services_logs", Q, {kServiceId, {"limit", Count}}},
      {"services_clear_logs", Q, {kServiceId}},
      {"services_database_login", Q, {kEnvId, kServiceId}},
      {"packages_catalog", T, {}},
      {"packages_installed", Q, {}},
      {"packages_install", T, {kCatalogId}},
      {"packages_uninstall", T, {kCatalogId}},
      {"packages_remove", T, {kCatalogId}},
      {"packages_add_local", T, {{"input", Record, "AddLocalPackageInput"}}},
      {"packages_add_custom", T, {{"input", Record, "AddCustomPackageInput"}}},
      {"packages_add_release", T, {{"kind", Kind}, {"version", Text}}},
      {"packages_releases", T, {{"kind", Kind}}},
      {"packages_php_extensions", T, {kCatalogId}},
      {"tools_phpmyadmin_status", Q, {}},
      {"tools_open_phpmyadmin", T, {{"envId", OptText}, {"serviceId", OptText}}},
      {"tools_stop_phpmyadmin", T, {}},
      {"tools_mail_status", T, {}},
      {"tools_open_mail", T, {}},
      {"tools_stop_mail", T, {}},
      {"system_info", Q, {}},
      {"system_quit", Q, {}},
      {"system_open_data_folder", Q, {}},
      {"system_get_settings", Q, {}},
      {"system_set_settings", T, {{"patch", Record, "SettingsPatch"}}},
      {"system_pick_folder", T, {}},
      {"system_check_update", T, {}},
      {"system_enable_https", T, {}},
      {"system_disable_https", T, {{"removeCa", Bool}}},
      {"system_https_status", T, {}},
      {"blueprints_list", T, {}},
      {"blueprints_create", T, {{"input", Record, "BlueprintInput"}}},
      {"blueprints_retry", Q, {{"runId", Text}}},
      {"blueprints_runs", Q, {}},
      {"blueprints_logs", Q, {{"runId", Text}}},
      {"terminal_open", Q, {kEnvId, {"cols", U16}, {"rows", U16}}},
      {"terminal_write", Q, {{"id", Text}, {"data", Text}}},
      {"terminal_resize", Q, {{"id", Text}, {"cols", U16}, {"rows", U16}}},
      {"terminal_close", Q, {{"id", Text}}},
      {"terminal_shells", Q, {}},
  };
}

[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "[quarvo] command table: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

std::string not_available(std::string_view name) {
  return fmt::format("{} isn't available in this build yet.", name);
}

// Runs a handler and turns an escaped exception into the command's error, so the page always
// gets its one answer.
template <class F>
Answer guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(fmt::format("Quarvo hit an internal error: {}", e.what()));
  } catch (...) {
    return fail("Quarvo hit an internal error.");
  }
}

std::string refused_while_quitting(std::string_view name) {
  return fmt::format("Quarvo is quitting: {} wasn't run.", name);
}

std::string stopped_while_quitting(std::string_view name) {
  return fmt::format("Quarvo is quitting: {} was stopped before it finished.", name);
}

bool is_cancellation(const asio::system_error& e) { return e.code() == asio::error::operation_aborted; }

void respond(shell::Responder& responder, Answer answer) {
  if (answer) {
    responder.resolve(std::move(*answer));
  } else {
    responder.reject(std::move(answer.error()));
  }
}

}  // namespace

const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = make_specs();
  return specs;
}

const Args::Value& Args::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  misuse("no such argument", key);
}

const std::string& Args::text(std::string_view key) const { return std::get<std::string>(get(key)); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto& v = get(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

uint16_t Args::u16(std::string_view key) const {
  return static_cast<uint16_t>(std::get<uint64_t>(get(key)));
}

uint32_t Args::u32(std::string_view key) const {
  return static_cast<uint32_t>(std::get<uint64_t>(get(key)));
}

std::optional<uint64_t> Args::count(std::string_view key) const {
  const auto& v = get(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<uint64_t>(v);
}

bool Args::flag(std::string_view key) const { return std::get<bool>(get(key)); }

std::optional<bool> Args::opt_flag(std::string_view key) const {
  const auto& v = get(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<bool>(v);
}

records::ServiceKind Args::kind(std::string_view key) const {
  return std::get<records::ServiceKind>(get(key));
}

CommandTable::CommandTable(std::shared_ptr<runtime::TaskGroup> tasks) : tasks_(std::move(tasks)) {
  for (const auto& spec : command_specs()) entries_.emplace(spec.name, Entry{&spec, {}, {}});
}

CommandTable::Entry& CommandTable::entry(std::string_view name, Mode mode) {
  auto it = entries_.find(name);
  if (it == entries_.end()) misuse("unknown command", name);
  if (it->second.spec->mode != mode) misuse("bound with the wrong mode", name);
  return it->second;
}

void CommandTable::bind_quick(std::string_view name, QuickHandler handler) {
  entry(name, Mode::Quick).quick = std::move(handler);
}

void CommandTable::bind_task(std::string_view name, TaskHandler handler) {
  entry(name, Mode::Task).task = std::move(handler);
}

void CommandTable::bind_record(std::string_view record, RecordReader reader) {
  records_->insert_or_assign(record, std::move(reader));
}

Result<Args> CommandTable::decode(const CommandSpec& spec,
                                  const std::variant<json::Value, shell::RawBody>& payload) const {
  return decode_with(*records_, spec, payload);
}

Result<Args> CommandTable::decode_with(const Readers& readers, const CommandSpec& spec,
                                       const std::variant<json::Value, shell::RawBody>& payload) {
  Args args;
  for (const auto& arg : spec.args) {
    const auto refuse = [&](const std::string& inner) {
      return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, inner));
    };
    if (std::holds_alternative<shell::RawBody>(payload)) {
      return refuse(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
          arg.key));
    }
    const json::Value* value = std::get<json::Value>(payload).find(arg.key);
    const bool optional = arg.kind == Count || arg.kind == OptBool || arg.kind == OptText;
    if (value == nullptr || (optional && value->is_null())) {
      if (!optional) {
        return refuse(fmt::format("command {} missing required key {}", spec.name, arg.key));
      }
      args.set(arg.key, std::monostate{});
      continue;
    }
    switch (arg.kind) {
      case Text:
      case OptText: {
        auto s = json::read_string(*value);
        if (!s) return refuse(s.error());
        args.set(arg.key, std::move(*s));
        break;
      }
      case U16: {
        auto n = json::read_u16(*value);
        if (!n) return refuse(n.error());
        args.set(arg.key, static_cast<uint64_t>(*n));
        break;
      }
      case U32: {
        auto n = json::read_u32(*value);
        if (!n) return refuse(n.error());
        args.set(arg.key, static_cast<uint64_t>(*n));
        break;
      }
      case Count: {
        auto n = json::read_count(*value);
        if (!n) return refuse(n.error());
        args.set(arg.key, *n);
        break;
      }
      case Bool:
      case OptBool: {
        auto b = json::read_bool(*value);
        if (!b) return refuse(b.error());
        args.set(arg.key, *b);
        break;
      }
      case Kind: {
        auto k = records::deserialize_service_kind(*value);
        if (!k) return refuse(k.error());
        args.set(arg.key, *k);
        break;
      }
      case Record: {
        if (!readers.contains(arg.record)) {
          if (!value->is_object()) {
            return refuse(json::invalid_type(*value, fmt::format("struct {}", arg.record)));
          }
          args.set(arg.key, std::any(*value));
          break;
        }
        auto r = readers.at(arg.record)(*value);
        if (!r) return refuse(r.error());
        args.set(arg.key, std::move(*r));
        break;
      }
    }
  }
  return args;
}

bool CommandTable::invoke(shell::InvokeMessage message) {
  auto it = entries_.find(message.command);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  // Numbered here, in the order the commands come in; a task may start after a later one.
  const uint64_t order = runtime::next_order();
  if (tasks_->closed()) {
    message.responder->reject(refused_while_quitting(e.spec->name));
    return true;
  }
  if (e.spec->mode == Mode::Task) {
    auto responder = message.responder;
    const std::string_view name = e.spec->name;
    if (!tasks_->start(run_task(e.spec, e.task, records_, std::move(message), order), name)) {
      // Closed in the meantime: the task was dropped unstarted.
      responder->reject(refused_while_quitting(name));
    }
    return true;
  }
  auto answer = guarded([&]() -> Answer {
    auto args = decode(*e.spec, message.payload);
    if (!args) return fail(std::move(args.error()));
    args->set_order(order);
    if (!e.quick) return fail(not_available(e.spec->name));
    return e.quick(*args);
  });
  respond(*message.responder, std::move(answer));
  return true;
}

runtime::Task<void> CommandTable::run_task(const CommandSpec* spec, TaskHandler handler,
                                           std::shared_ptr<const Readers> readers,
                                           shell::InvokeMessage message, uint64_t order) {
  Answer answer = fail(not_available(spec->name));
  bool stopped = false;
  try {
    auto args = decode_with(*readers, *spec, message.payload);
    if (args) args->set_order(order);
    if (!args) {
      answer = fail(std::move(args.error()));
    } else if (handler) {
      answer = co_await handler(std::move(*args));
    }
  } catch (const asio::system_error& ex) {
    if (is_cancellation(ex)) {
      stopped = true;
    } else {
      answer = fail(fmt::format("Quarvo hit an internal error: {}", ex.what()));
    }
  } catch (const std::exception& ex) {
    answer = fail(fmt::format("Quarvo hit an internal error: {}", ex.what()));
  } catch (...) {
    answer = fail("Quarvo hit an internal error.");
  }
  // Only the group's stop cancels a command: the quit sequence.
  if (stopped) answer = fail(stopped_while_quitting(spec->name));
  respond(*message.responder, std::move(answer));
}

}  // namespace quarvo::ipc
