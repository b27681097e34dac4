/*
 * Kernel-side peers for the stack tests. TunLink opens the TUN device "dvtun0" and configures its
 * addresses. Attach then runs two threads: one reads kernel packets and writes them into the
 * stack's Device, optionally holding each for a delay, and the other reads the stack's packets and
 * writes them to the interface unless a drop filter picks them. KernelServer accepts TCP
 * connections on a polling thread and runs the handler on one thread per connection. The blocking
 * send and receive helpers serve those handlers.
 */
#include "kernel_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <cstring>

#include "harness.h"

namespace dovrelinth::netstack::testing {

using namespace std::chrono_literals;
// A zero timeout makes ppoll report at once what is already readable, without waiting.
constexpr struct timespec kNoWait { 0, 0 };

std::unique_ptr<TunLink> TunLink::Create(std::string* why) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  struct ifreq ifr {};
  // IFF_NO_PI makes each read and write a bare IP packet, with no extra header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // At most IFNAMSIZ-1 characters are copied, leaving the zeroed last byte as the terminator.
  std::strncpy(ifr.ifr_name, "dvtun0", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TunLink> t(new TunLink());
  t->fd_ = fd;
  std::string out;
  // The MTU of 1280 matches the MTU the tests give CreateNetstack. nodad makes fd77::1 usable at
  // once, instead of after duplicate address detection. If a command fails, t is destroyed on
  // return, which closes the descriptor.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "dvtun0", "mtu", "1280"},
           {"ip", "addr", "add", "10.77.0.1/24", "dev", "dvtun0"},
           {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "dvtun0", "nodad"},
           {"ip", "link", "set", "dvtun0", "up"}}) {
    if (e2e::Run(cmd, &out) != 0) {
      *why = "configuring dvtun0 failed: " + out;
      return nullptr;
    }
  }
  return t;
}

TunLink::~TunLink() {
  Detach();
  if (fd_ >= 0) ::close(fd_);
}

void TunLink::Attach(std::shared_ptr<Device> dev, std::chrono::milliseconds delay, DropFn drop) {
  // Assigning a new thread to a joinable std::thread terminates the program, so any previous pumps
  // are stopped first.
  Detach();
  stop_ = false;
  to_stack_ = std::thread([this, dev, delay] {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      // The wait is 50 ms, or less when a held packet falls due sooner. An overdue packet clamps
      // it to zero, and a packet due in 12 ms gives a 12 ms wait. Only tv_nsec is set, which holds
      // because 50 ms stays under one second.
      auto wait = std::chrono::nanoseconds(50ms);
      if (!held.empty())
        wait = std::clamp<std::chrono::nanoseconds>(held.front().first - Clock::now(), 0ns, wait);
      struct timespec ts {
        0, static_cast<long>(wait.count())
      };
      struct pollfd p {
        fd_, POLLIN, 0
      };
      // Everything that is waiting, then what falls due.
      for (int k = 0; k < 256 && ::ppoll(&p, 1, k == 0 ? &ts : &kNoWait, nullptr) > 0; ++k) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        // With no delay, each packet goes straight to the device, and a closed device ends this
        // thread.
        if (delay.count() == 0) {
          if (dev->Write({buf.data(), static_cast<std::size_t>(n)})
                  .Is(wireguard::kPacketDeviceClosed))
            return;
          continue;
        }
        // The delay is the same for every packet, so the deque stays in due-time order and only
        // its front needs checking.
        held.emplace_back(Clock::now() + delay,
                          std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
      }
      bool closed = false;
      // All packets that are due are written, even after a write reports the device closed. The
      // loop ends only once they are drained.
      while (!held.empty() && held.front().first <= Clock::now()) {
        auto err = dev->Write(held.front().second);
        held.pop_front();
        if (err && err.Is(wireguard::kPacketDeviceClosed)) closed = true;
      }
      if (closed) break;
    }
  });
  from_stack_ = std::thread([this, dev, drop = std::move(drop)] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // Read blocks until the stack has a packet. This thread ends only when Read fails, which is
      // why Detach must come after the device is closed.
      auto n = dev->Read(buf);
      if (!n) break;
      if (drop && drop({buf.data(), *n})) continue;
      // A write failing with EIO or ENOBUFS loses just that packet; any other failure ends the
      // pump.
      if (::write(fd_, buf.data(), *n) < 0 && errno != EIO && errno != ENOBUFS) break;
    }
  });
}

void TunLink::Detach() {
  // stop_ ends only the to-stack thread. The other thread ends when the device closes.
  stop_ = true;
  if (to_stack_.joinable()) to_stack_.join();
  if (from_stack_.joinable()) from_stack_.join();
}

KernelServer::KernelServer(const std::string& addr, std::uint16_t port, Handler fn)
    : fn_(std::move(fn)) {
  // An address containing a colon is taken as IPv6.
  bool v6 = addr.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // On failure fd_ stays -1: ok() reports false, and no accept thread runs.
  if (rc != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  loop_ = std::thread([this] { Loop(); });
}

// The accept loop is stopped first, so no new handlers appear. The handler threads are then taken
// over and their sockets shut down so blocked handlers return. They are joined only after the lock
// is released, because each handler takes mu_ before it finishes.
KernelServer::~KernelServer() {
  stop_ = true;
  if (loop_.joinable()) loop_.join();
  if (fd_ >= 0) ::close(fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks handlers
  }
  for (auto& t : conns) t.join();
}

void KernelServer::Loop() {
  while (!stop_) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // The 50 ms timeout lets the loop see stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lk(mu_);
    fds_.push_back(c);
    conns_.emplace_back([this, c] {
      fn_(c);
      std::lock_guard lk(mu_);
      // The descriptor leaves fds_ under mu_ before it is closed, so the destructor never shuts
      // down a number the system may have reused.
      fds_.erase(std::find(fds_.begin(), fds_.end(), c));
      ::close(c);
    });
  }
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A zero or
    // failed send makes WriteAll return false.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// At EOF or on an error, fewer than n bytes come back; callers compare the count with n.
std::size_t ReadFull(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, p + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  return got;
}

void EchoHandler(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!WriteAll(fd, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

void SourceHandler(int fd) {
  std::uint8_t hdr[8];
  if (ReadFull(fd, hdr, 8) != 8) return;
  std::uint64_t count = 0;
  // The header is big-endian: bytes 00 00 00 00 00 00 01 00 give a count of 256.
  for (auto b : hdr) count = (count << 8) | b;
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t off = 0;
  while (off < count) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), count - off));
    // Each byte depends on its absolute offset, so a reader can check any chunk against
    // PatternByte.
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + i);
    if (!WriteAll(fd, buf.data(), n)) return;
    off += n;
  }
  ::shutdown(fd, SHUT_WR);
  // Wait for the reader to finish so that close() sends no reset.
  char sink[256];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace dovrelinth::netstack::testing
