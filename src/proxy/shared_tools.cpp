#include "proxy/shared_tools.hpp"

#include <atomic>

#include <fmt/format.h>

namespace quarvo::proxy {
namespace {

class NoTools : public ToolStarter {
 public:
  runtime::Task<Result<uint16_t>> start_tool(SharedTool tool) override {
    co_return fail(fmt::format("{} isn't available in this build yet.", tool_name(tool)));
  }
};

NoTools NO_TOOLS;
std::atomic<ToolStarter*> TOOL_STARTER{nullptr};

}  // namespace

ToolStarter& tool_starter() {
  ToolStarter* starter = TOOL_STARTER.load(std::memory_order_acquire);
  return starter != nullptr ? *starter : NO_TOOLS;
}

void set_tool_starter(ToolStarter* starter) { TOOL_STARTER.store(starter, std::memory_order_release); }

}  // namespace quarvo::proxy
