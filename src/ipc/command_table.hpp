#pragma once
// The command table: every command the page can invoke, with its arguments and mode. The shell
// hands each invoke message to `CommandTable::invoke` on the UI thread; quick commands decode and
// run there and answer at once, task commands move into a task on the shared runtime, decode
// there, run and answer.
//
// Task commands run in a task group (runtime.hpp), which quitting closes: from then on every
// command is refused with "Quarvo is quitting: {name} wasn't run.", and a task command that is
// stopped before it finished answers "Quarvo is quitting: {name} was stopped before it finished."

#include <any>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarvo::ipc {

enum class Mode { Quick, Task };

// What a payload member must be.
enum class ArgKind {
  Text,      // a string; required
  U16,       // an integer 0..65535; required
  U32,       // an integer 0..4294967295; required
  Count,     // a non-negative integer; optional
  Bool,      // true or false; required (null is a wrong type)
  OptBool,   // true or false; optional
  OptText,   // a string; optional
  Kind,      // one of the ServiceKind names; required
  Record,    // an object read by its record's reader; required
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record = {};  // the record's name, for ArgKind::Record
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
};

// The whole command surface, in table order.
const std::vector<CommandSpec>& command_specs();

// The decoded arguments of one call. Optional arguments that were not given read as none.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint64_t> count(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  records::ServiceKind kind(std::string_view key) const;
  template <class T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(std::get<std::any>(get(key)));
  }

  // When the command arrived, as runtime::next_order numbers it: of two commands, the later one
  // has the higher number, however their tasks are scheduled.
  uint64_t order() const { return order_; }
  void set_order(uint64_t order) { order_ = order; }

  using Value = std::variant<std::monostate, std::string, uint64_t, bool, records::ServiceKind, std::any>;
  template <class T>
  void set(std::string_view key, T&& value) {
    values_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::in_place_type<std::decay_t<T>>,
                                               std::forward<T>(value)));
  }

 private:
  const Value& get(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
  uint64_t order_ = 0;
};

// A command's answer: the JSON text of its value ("null" when it has none), or its error sentence.
using Answer = Result<std::string>;
using QuickHandler = std::function<Answer(const Args&)>;
using TaskHandler = std::function<runtime::Task<Answer>(Args)>;
// Reads a record argument; the error becomes the inner text of the argument error.
using RecordReader = std::function<Result<std::any>(const json::Value&)>;

class CommandTable {
 public:
  // Task commands run in `tasks` (a group of their own when none is given).
  explicit CommandTable(std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create());

  // The group the task commands run in.
  runtime::TaskGroup& tasks() { return *tasks_; }

  // Binds a command's work. A command left unbound answers "{name} isn't available in this build
  // yet." after its arguments were decoded. Binding a name that isn't in the table, or with the
  // wrong mode, is a programming error and aborts.
  void bind_quick(std::string_view name, QuickHandler handler);
  void bind_task(std::string_view name, TaskHandler handler);
  // The reader of a record argument type, by record name ("SettingsPatch", ...). Without one, a
  // record argument must be an object.
  void bind_record(std::string_view record, RecordReader reader);

  // The shell's invoke handler. False only when no command has the name. Once the task group is
  // closed every command is refused (answered at once, not run).
  bool invoke(shell::InvokeMessage message);

  // Decodes a payload against a command's arguments, as invoke does: the first failing argument's
  // "invalid args `{key}` for command `{name}`: {inner}" text.
  Result<Args> decode(const CommandSpec& spec,
                      const std::variant<json::Value, shell::RawBody>& payload) const;

 private:
  struct Entry {
    const CommandSpec* spec;
    QuickHandler quick;
    TaskHandler task;
  };
  using Readers = std::unordered_map<std::string_view, RecordReader>;
  Entry& entry(std::string_view name, Mode mode);
  static Result<Args> decode_with(const Readers& readers, const CommandSpec& spec,
                                  const std::variant<json::Value, shell::RawBody>& payload);
  // A static member: the task holds the command's description (static) and copies of the handler and the record
  // readers, never the table itself.
  static runtime::Task<void> run_task(const CommandSpec* spec, TaskHandler handler,
                                      std::shared_ptr<const Readers> readers,
                                      shell::InvokeMessage message, uint64_t order);

  std::shared_ptr<runtime::TaskGroup> tasks_;
  std::unordered_map<std::string_view, Entry> entries_;
  // Filled while the program is assembled, read by every task afterwards.
  std::shared_ptr<Readers> records_ = std::make_shared<Readers>();
};

}  // namespace quarvo::ipc
