// The owner of a loopback peer from the kernel's socket diagnostics: the
// peer's socket is looked up by its exact address pair, and its uid is the
// user of the process that created it.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_owner.h"

namespace dovrelinth::platform {

namespace {

util::Error SysError(const char* what, int err) {
  return util::Error::FromCode(std::error_code(err, std::generic_category()),
                               std::string(what) + ": " + std::strerror(err));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills one end of the diagnostic id from a socket address.
bool PutEnd(const sockaddr_storage& sa, __be16& port, __be32 (&addr)[4]) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    port = in.sin_port;
    std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

util::Result<bool> PeerIsSameUser(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
    return SysError("getsockname", errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
    return SysError("getpeername", errno);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket sees the pair the other way round: its own end is
  // our peer address, its far end our local one.
  inet_diag_sockid& id = msg.req.id;
  if (!PutEnd(peer, id.idiag_sport, id.idiag_src) || !PutEnd(local, id.idiag_dport, id.idiag_dst))
    return util::Error::New("socket owner: not an internet socket");
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return SysError("socket(NETLINK_SOCK_DIAG)", errno);
  FdCloser closer{nl};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return SysError("sock_diag request", errno);

  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
  if (n < 0) return SysError("sock_diag answer", errno);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return SysError("sock_diag lookup", e->error ? -e->error : ENOENT);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the exact socket counts.
    if (m->id.idiag_sport != id.idiag_sport || m->id.idiag_dport != id.idiag_dport ||
        std::memcmp(m->id.idiag_src, id.idiag_src, sizeof id.idiag_src) != 0 ||
        std::memcmp(m->id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) != 0)
      continue;
    return m->idiag_uid == ::geteuid();
  }
  return util::Error::New("sock_diag lookup: the peer's socket was not found");
}

}  // namespace dovrelinth::platform
