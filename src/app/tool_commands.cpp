#include "app/commands.hpp"
#include "tools/commands.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::app {
namespace {

runtime::Task<ipc::Answer> answer_null(runtime::Task<Status> work) {
  auto done = co_await std::move(work);
  if (!done) co_return fail(std::move(done.error()));
  co_return std::string("null");
}

runtime::Task<ipc::Answer> answer_text(runtime::Task<Result<std::string>> work) { co_return co_await std::move(work); }

}  // namespace

void bind_tool_commands(ipc::CommandTable& table, shell::Shell& shell) {
  // The opener is safe from any thread: it starts the desktop's opener and doesn't wait.
  const tools::Opener open = [&shell](const std::string& url) { return shell.open_url(url); };
  table.bind_task("tools_mail_status", [](ipc::Args) { return answer_text(tools::mail_status()); });
  table.bind_task("tools_open_mail", [open](ipc::Args) { return answer_null(tools::open_mail(open)); });
  table.bind_task("tools_stop_mail", [](ipc::Args) { return answer_null(tools::stop_mail()); });
  table.bind_quick("tools_phpmyadmin_status", [](const ipc::Args&) -> ipc::Answer { return tools::phpmyadmin_status(); });
  table.bind_task("tools_open_phpmyadmin", [open](ipc::Args a) {
    return answer_null(tools::open_phpmyadmin(a.opt_text("envId"), a.opt_text("serviceId"), open));
  });
  table.bind_task("tools_stop_phpmyadmin", [](ipc::Args) { return answer_null(tools::stop_phpmyadmin_server()); });
}

}  // namespace quarvo::app
