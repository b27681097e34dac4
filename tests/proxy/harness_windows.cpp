// The harness's client socket and handle counts on Windows (Winsock; the
// library's own sockets are started by Asio, which harness.h brings in).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

#include "harness.h"

namespace dovrelinth::proxy::testing {

namespace {
// The shared header stores the socket as an intptr_t; this turns it back into a Winsock SOCKET.
SOCKET sock(std::intptr_t fd) { return static_cast<SOCKET>(fd); }
}  // namespace

std::unique_ptr<Client> Client::Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(std::stoi(addr.substr(colon + 1))));
  // A host text that does not parse as IPv4 gives null here before any socket is made.
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return nullptr;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closesocket(s);
    return nullptr;
  }
  BOOL one = TRUE;
  // No-delay makes small writes such as handshake bytes go out at once.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return std::unique_ptr<Client>(new Client(static_cast<std::intptr_t>(s)));
}

Client::~Client() {
  if (fd_ != -1) closesocket(sock(fd_));
}

bool Client::Send(std::string_view data) {
  while (!data.empty()) {
    // send takes an int length, so data goes in pieces of at most 1 MiB (1 << 20); a 3 MiB string
    // needs at least three sends.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const int n = send(sock(fd_), data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Client::Read(std::size_t want, std::chrono::milliseconds timeout) {
  std::string out;
  // The deadline is taken once, so the timeout bounds the whole read, not each wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Readiness for normal data also reports the peer's close, after which recv returns zero.
    WSAPOLLFD p{sock(fd_), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) break;
    char buf[65536];
    const int n =
        recv(sock(fd_), buf, static_cast<int>(std::min(sizeof buf, want - out.size())), 0);
    // Zero means end of stream and an error is marked the same way; a timeout leaves eof_
    // unchanged.
    if (n <= 0) {
      eof_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Client::ReadSome(std::chrono::milliseconds timeout) {
  WSAPOLLFD p{sock(fd_), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) return "";
  char buf[65536];
  const int n = recv(sock(fd_), buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return "";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string Client::ReadToEnd(std::chrono::milliseconds timeout) {
  return Read(std::string::npos / 2, timeout);
}

void Client::ShutdownWrite() { shutdown(sock(fd_), SD_SEND); }

void Client::Reset() {
  // Lingering on with zero time makes closesocket send a reset; fd_ is cleared so the destructor
  // does not close again.
  linger l{1, 0};
  setsockopt(sock(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closesocket(sock(fd_));
  fd_ = -1;
}

std::string DescribeFds() { return "(Windows: no list of handles, only their number)"; }

int CountOpenFds() {
  DWORD n = 0;
  // This counts every kernel handle of the process, not only sockets, so tests compare it with a
  // baseline taken in the same process; failure gives -1.
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
  return static_cast<int>(n);
}

}  // namespace dovrelinth::proxy::testing
