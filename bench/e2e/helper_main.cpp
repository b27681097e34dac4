// Helper processes of the end-to-end benchmarks, kept out of the measured
// processes so that their CPU time is not counted:
//
//   dv_bench_helper relay LISTEN UPSTREAM DELAY_MS [RESERVED_HEX] ...
//       A UDP relay per LISTEN/UPSTREAM pair (addresses "ip:port"), holding
//       every datagram DELAY_MS in each direction (so the round trip grows by
//       twice that). The one client of a pair is whoever sent to LISTEN last.
//       With RESERVED_HEX (6 hex digits) it plays the WARP edge for WireGuard
//       messages: bytes 1..3 are cleared towards the upstream and stamped with
//       the reserved bytes towards the client. "-" means no stamping.
//   dv_bench_helper serve LISTEN
//       A TCP source: each connection sends a line with a byte count N, gets
//       N bytes of a fixed pattern and is then held open until the client
//       closes it. With N = 0 it is a sink: what the client sends is read
//       and dropped until it closes.
//   dv_bench_helper http LISTEN BYTES
//       An HTTP/1.1 source for curl: whatever is asked, once the request head
//       has arrived (up to the empty line) it answers 200 with BYTES bytes of
//       the same pattern and closes.
//
// Both print "ready" on stdout once they listen and run until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "dv_bench_helper: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in ParseAddr(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    Die("bad address " + s);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(s.substr(colon + 1))));
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    Die("bad address " + s);
  }
  return a;
}

// Large socket buffers: a burst of a fast sender must not be dropped here,
// or the relay rather than the tunnel would set the pace.
void BigBuffers(int fd) {
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// ---- relay ----

struct RelayPair {
  sockaddr_in listen{}, upstream{};
  std::chrono::microseconds delay{0};
  std::optional<std::array<uint8_t, 3>> reserved;
};

struct Datagram {
  Clock::time_point due;
  bool toUpstream;
  std::vector<uint8_t> data;
};

constexpr std::size_t kMaxQueued = 65536;  // a router's queue; beyond it, drop
constexpr int kBatch = 64;

struct RelaySockets {
  int ls = -1, up = -1;
};

RelaySockets OpenRelay(RelayPair& p) {
  RelaySockets s;
  s.ls = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(s.ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.ls < 0 || bind(s.ls, reinterpret_cast<sockaddr*>(&p.listen), sizeof p.listen) != 0)
    Die("relay bind");
  s.up = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (s.up < 0 || connect(s.up, reinterpret_cast<sockaddr*>(&p.upstream), sizeof p.upstream) != 0)
    Die("relay connect");
  BigBuffers(s.ls);
  BigBuffers(s.up);
  return s;
}

void RunRelay(RelayPair p, RelaySockets s) {
  const int ls = s.ls, up = s.up;

  sockaddr_in client{};
  bool haveClient = false;
  std::deque<Datagram> queue;  // constant delay: due times are in arrival order
  std::vector<std::array<uint8_t, 65536>> bufs(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_in> froms(kBatch);

  auto send = [&](bool toUpstream, uint8_t* data, std::size_t len) {
    if (len >= 4 && data[0] >= 1 && data[0] <= 4 && p.reserved) {
      if (toUpstream)
        std::memset(data + 1, 0, 3);
      else
        std::memcpy(data + 1, p.reserved->data(), 3);
    }
    if (toUpstream)
      (void)!::send(up, data, len, 0);
    else if (haveClient)
      (void)!::sendto(ls, data, len, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
  };

  auto drain = [&](int fd, bool toUpstream) {
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
      }
      int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        if (toUpstream) {
          client = froms[i];
          haveClient = true;
        }
        std::size_t len = msgs[i].msg_len;
        if (p.delay.count() == 0) {
          send(toUpstream, bufs[i].data(), len);
        } else if (queue.size() < kMaxQueued) {
          queue.push_back({now + p.delay, toUpstream,
                           std::vector<uint8_t>(bufs[i].data(), bufs[i].data() + len)});
        }
      }
      if (n < kBatch) return;
    }
  };

  for (;;) {
    int timeout = -1;
    if (!queue.empty()) {
      auto wait =
          std::chrono::duration_cast<std::chrono::microseconds>(queue.front().due - Clock::now());
      timeout = wait.count() <= 0 ? 0 : static_cast<int>((wait.count() + 999) / 1000);
    }
    pollfd fds[2] = {{ls, POLLIN, 0}, {up, POLLIN, 0}};
    // poll's millisecond grain would add up to 1 ms per hop; sleep the last
    // fraction precisely instead.
    if (timeout > 0) timeout -= 1;
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) Die("poll");
    if (n > 0) {
      if (fds[0].revents & POLLIN) drain(ls, true);
      if (fds[1].revents & POLLIN) drain(up, false);
    }
    if (!queue.empty() && timeout == 0) std::this_thread::sleep_until(queue.front().due);
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      auto& d = queue.front();
      send(d.toUpstream, d.data.data(), d.data.size());
      queue.pop_front();
    }
  }
}

// ---- TCP source ----

const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(1 << 20);
    uint32_t x = 2463534242u;
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<uint8_t>(x);
    }
    return b;
  }();
  return block;
}

bool SendPattern(int fd, unsigned long long left) {
  const auto& block = Pattern();
  while (left > 0) {
    std::size_t n = left < block.size() ? left : block.size();
    ssize_t w = write(fd, block.data(), n);
    if (w <= 0) return false;
    left -= static_cast<unsigned long long>(w);
  }
  return true;
}

void Serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string line;
  char c;
  while (line.size() < 32) {
    if (read(fd, &c, 1) != 1) {
      close(fd);
      return;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  (void)SendPattern(fd, std::strtoull(line.c_str(), nullptr, 10));
  // Large reads: as a sink it must not be what limits an upload.
  std::vector<char> sink(1 << 18);
  while (read(fd, sink.data(), sink.size()) > 0) {
  }
  close(fd);
}

unsigned long long g_httpBytes = 0;

// Reads the request head (to the empty line) without looking into it, then
// answers with g_httpBytes bytes.
void ServeHttp(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(g_httpBytes) + "\r\nConnection: close\r\n\r\n";
  if (write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()))
    (void)SendPattern(fd, g_httpBytes);
  shutdown(fd, SHUT_WR);
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

void RunServer(const sockaddr_in& addr, void (*serve)(int)) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ls < 0 || bind(ls, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(ls, 1024) != 0)
    Die("serve listen");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      Die("accept");
    }
    // Small stacks: hundreds of idle connections are held at once.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 << 10);
    pthread_t t;
    struct Arg {
      int fd;
      void (*serve)(int);
    };
    auto* arg = new Arg{fd, serve};
    if (pthread_create(
            &t, &attr,
            [](void* a) -> void* {
              Arg c = *static_cast<Arg*>(a);
              delete static_cast<Arg*>(a);
              c.serve(c.fd);
              return nullptr;
            },
            arg) != 0) {
      delete arg;
      close(fd);
    } else {
      pthread_detach(t);
    }
    pthread_attr_destroy(&attr);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: dv_bench_helper relay LISTEN UPSTREAM DELAY_MS RESERVED_HEX|- ...\n"
               "       dv_bench_helper serve LISTEN\n"
               "       dv_bench_helper http LISTEN BYTES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  signal(SIGPIPE, SIG_IGN);  // a client that goes away is an error return, not an exit
  std::string mode = argv[1];
  if (mode == "serve" && argc == 3) {
    RunServer(ParseAddr(argv[2]), Serve);
    return 0;
  }
  if (mode == "http" && argc == 4) {
    g_httpBytes = std::strtoull(argv[3], nullptr, 10);
    RunServer(ParseAddr(argv[2]), ServeHttp);
    return 0;
  }
  if (mode != "relay" || argc < 6 || (argc - 2) % 4 != 0) return Usage();
  std::vector<std::thread> threads;
  std::vector<RelayPair> pairs;
  for (int i = 2; i + 3 < argc; i += 4) {
    RelayPair p;
    p.listen = ParseAddr(argv[i]);
    p.upstream = ParseAddr(argv[i + 1]);
    p.delay = std::chrono::milliseconds(std::atoi(argv[i + 2]));
    std::string hex = argv[i + 3];
    if (hex != "-") {
      if (hex.size() != 6) return Usage();
      std::array<uint8_t, 3> r{};
      for (int k = 0; k < 3; ++k)
        r[k] = static_cast<uint8_t>(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
      p.reserved = r;
    }
    pairs.push_back(p);
  }
  std::vector<RelaySockets> socks;
  for (auto& p : pairs) socks.push_back(OpenRelay(p));
  for (std::size_t i = 0; i < pairs.size(); ++i) threads.emplace_back(RunRelay, pairs[i], socks[i]);
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}
