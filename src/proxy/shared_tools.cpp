#include "proxy/shared_tools.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "platform/sockets.hpp"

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

namespace {

platform::TcpEndpoint endpoint_of(const tcp::endpoint& end) {
  platform::TcpEndpoint out;
  out.port = end.port();
  const asio::ip::address address = end.address();
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    out.v6 = true;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto v4 = address.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()) : address.to_v4();
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

}  // namespace

bool client_is_own_user(const tcp::socket& client) {
  asio::error_code local_error;
  asio::error_code peer_error;
  const tcp::endpoint local = client.local_endpoint(local_error);
  const tcp::endpoint peer = client.remote_endpoint(peer_error);
  if (local_error || peer_error) return false;
  const Result<bool> own = platform::loopback_peer_is_own_user(endpoint_of(local), endpoint_of(peer));
  return own && *own;
}

ToolStarter& tool_starter() {
  ToolStarter* starter = TOOL_STARTER.load(std::memory_order_acquire);
  return starter != nullptr ? *starter : NO_TOOLS;
}

void set_tool_starter(ToolStarter* starter) { TOOL_STARTER.store(starter, std::memory_order_release); }

}  // namespace quarvo::proxy
