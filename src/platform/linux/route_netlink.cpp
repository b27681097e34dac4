// Route lookup through rtnetlink: RTM_GETROUTE with a destination asks the
// kernel to resolve the route as it would for a packet, without sending one.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/route.h"

namespace dovrelinth::platform {
namespace {

util::Error routeError(int code) {
  // The code is kept both as Code() and in the text, so EINVAL gives "GetBestRoute failed with
  // error code 22".
  return util::Error::FromCode(std::error_code(code, std::generic_category()),
                               fmt::format("GetBestRoute failed with error code {}", code));
}

class NetlinkSocket {
 public:
  // fd_ is -1 when socket fails; lookup reads errno straight after construction to report why.
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Appends one attribute after the aligned end of the message and grows nlmsg_len; the caller must
// have room behind nh, here req.attrs.
void addAttr(nlmsghdr* nh, unsigned short type, const void* data, unsigned short len) {
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nh) + NLMSG_ALIGN(nh->nlmsg_len));
  rta->rta_type = type;
  // For a 4-byte IPv4 destination, RTA_LENGTH(4) is 8, so nlmsg_len grows from NLMSG_LENGTH(12) =
  // 28 to 36.
  rta->rta_len = RTA_LENGTH(len);
  std::memcpy(RTA_DATA(rta), data, len);
  nh->nlmsg_len = NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

std::string dotted(const void* addr4) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, addr4, buf, sizeof buf);
  // buf starts zeroed, so a failed inet_ntop yields an empty string.
  return buf;
}

// One request/answer exchange; fib_match asks for the matching table entry
// (which carries the metric) instead of the resolved cache form.
util::Result<BestRoute> lookup(const in_addr& dst, bool fib_match) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return routeError(errno);
  // The kernel answers at once; the limit only guards against a lost reply.
  timeval tv{5, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  // Sequence 1 lets the reply loop skip any message that does not answer this request.
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  // A 32-bit prefix asks about exactly this address, not a network.
  req.rt.rtm_dst_len = 32;
  if (fib_match) req.rt.rtm_flags = RTM_F_FIB_MATCH;
  addAttr(&req.nh, RTA_DST, &dst, sizeof dst);

  // nl_pid 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return routeError(errno);

  alignas(nlmsghdr) char buf[8192];
  // Reads until a message with sequence 1 is an error or a route; when no answer comes, the
  // receive timeout makes recv fail and ends the loop with that error.
  for (;;) {
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return routeError(errno);
    }
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_seq != 1) continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        // Netlink reports a negative errno; an error field of zero is mapped to EIO here, so it
        // still counts as a failure.
        return routeError(e->error < 0 ? -e->error : EIO);
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      BestRoute out;
      out.NextHop = "0.0.0.0";
      // alen covers only the attributes that follow the rtmsg header.
      int alen = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        switch (a->rta_type) {
          case RTA_OIF:
            out.InterfaceIndex = *static_cast<const std::int32_t*>(RTA_DATA(a));
            break;
          case RTA_GATEWAY:
            out.NextHop = dotted(RTA_DATA(a));
            break;
          case RTA_PRIORITY:
            out.Metric = *static_cast<const std::uint32_t*>(RTA_DATA(a));
            break;
          case RTA_MULTIPATH: {
            // A multipath route: report its first next hop.
            auto* nhp = static_cast<rtnexthop*>(RTA_DATA(a));
            // The first next hop is skipped when the payload is too short for one rtnexthop, or
            // when RTA_OIF has already set the interface.
            if (RTA_PAYLOAD(a) < sizeof(rtnexthop) || out.InterfaceIndex != 0) break;
            out.InterfaceIndex = nhp->rtnh_ifindex;
            // nlen is the space for the attributes nested inside this first rtnexthop, which is
            // its length minus its own header.
            int nlen = static_cast<int>(nhp->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
            for (rtattr* na = RTNH_DATA(nhp); RTA_OK(na, nlen); na = RTA_NEXT(na, nlen)) {
              if (na->rta_type == RTA_GATEWAY) out.NextHop = dotted(RTA_DATA(na));
            }
            break;
          }
          default:
            break;
        }
      }
      // The first route message for this request is the answer; fields it lacks keep their
      // defaults.
      return out;
    }
  }
}

}  // namespace

util::Result<BestRoute> QueryBestRoute(const std::string& dst) {
  in_addr addr{};
  // Only the dotted IPv4 form is accepted; "::1" or a host name gives EINVAL without a netlink
  // request.
  if (::inet_pton(AF_INET, dst.c_str(), &addr) != 1) return routeError(EINVAL);
  auto r = lookup(addr, true);
  // Kernels before 4.13 do not know the table-entry form; the resolved form
  // still gives next hop and interface.
  if (!r && r.error().Code() == std::error_code(EINVAL, std::generic_category()))
    return lookup(addr, false);
  return r;
}

std::string InterfaceNameByIndex(std::int32_t index) {
  char name[IF_NAMESIZE] = {};
  // An index of zero or below is refused without asking the system.
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return {};
  return name;
}

}  // namespace dovrelinth::platform
