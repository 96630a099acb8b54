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

Result<bool> loopback_peer_is_own_user(const TcpEndpoint& local, const TcpEndpoint& peer) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(util::last_os_error_text());
  const Closer closer{fd};

  // One exact lookup (no dump): the socket whose own end is the peer's and whose other end is ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(local.port);
  copy_address(peer, message.request.id.idiag_src);
  copy_address(local, message.request.id.idiag_dst);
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
        if (error->error == -ENOENT) return false;  // no such socket: the peer has gone
        if (error->error == 0) continue;
        return fail(util::os_error_text(-error->error));
      }
      if (h->nlmsg_type == NLMSG_DONE) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket in TIME_WAIT is no one's any more (the table reports no user for it).
      if (found->idiag_state == TCP_TIME_WAIT) return false;
      return found->idiag_uid == ::geteuid();
    }
    if (n == 0) return false;
  }
}

}  // namespace quarvo::platform
