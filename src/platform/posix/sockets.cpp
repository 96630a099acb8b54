#include "platform/sockets.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "util/os_error.hpp"

namespace quarvo::platform {

bool listeners_reuse_address() { return true; }

namespace {

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

void copy_address(const TcpEndpoint& end, __be32 (&into)[4]) {
  std::memcpy(into, end.address.data(), end.v6 ? 16 : 4);
}

}  // namespace

namespace {

// What the socket table holds for one exact lookup: nothing, or the found socket's state and user.
struct FoundSocket {
  uint8_t state = 0;
  uint32_t uid = 0;
};

// One exact lookup (no dump) of the TCP socket whose own end is `source` and whose other end is
// `destination`, as the kernel finds the socket an incoming packet from `destination` to
// `source` belongs to: a connection's, else the listener's that would take it.
Result<std::optional<FoundSocket>> look_up_socket(const TcpEndpoint& source, const TcpEndpoint& destination) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(util::last_os_error_text());
  const Closer closer{fd};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = source.v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(source.port);
  message.request.id.idiag_dport = htons(destination.port);
  copy_address(source, message.request.id.idiag_src);
  copy_address(destination, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(util::last_os_error_text());
  }

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::last_os_error_text());
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error == -ENOENT) return std::optional<FoundSocket>();  // no such socket
        if (error->error == 0) continue;
        return fail(util::os_error_text(-error->error));
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<FoundSocket>();
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return std::optional<FoundSocket>(FoundSocket{found->idiag_state, found->idiag_uid});
    }
    if (n == 0) return std::optional<FoundSocket>();
  }
}

TcpEndpoint loopback_endpoint(bool v6, uint16_t port) {
  TcpEndpoint end;
  end.v6 = v6;
  end.port = port;
  if (v6) {
    end.address[15] = 1;  // ::1
  } else {
    end.address = {127, 0, 0, 1};
  }
  return end;
}

}  // namespace

Result<bool> loopback_peer_is_own_user(const TcpEndpoint& local, const TcpEndpoint& peer) {
  const auto found = look_up_socket(peer, local);
  if (!found) return fail(found.error());
  // A socket in TIME_WAIT is no one's any more (the table reports no user for it).
  if (!*found || (*found)->state == TCP_TIME_WAIT) return false;
  return (*found)->uid == ::geteuid();
}

Result<ListenerOwner> loopback_listener_owner(bool v6, uint16_t port) {
  // A client end of port 0 belongs to no connection, so the lookup can only find the listener.
  const auto found = look_up_socket(loopback_endpoint(v6, port), loopback_endpoint(v6, 0));
  if (!found) return fail(found.error());
  if (!*found || (*found)->state != TCP_LISTEN) return ListenerOwner::None;
  const uint32_t uid = (*found)->uid;
  return uid == ::geteuid() || uid == 0 ? ListenerOwner::Ours : ListenerOwner::OtherUser;
}

}  // namespace quarvo::platform
