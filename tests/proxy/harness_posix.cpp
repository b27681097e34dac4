// The harness's client socket and descriptor counts on POSIX systems.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "harness.h"

namespace dovrelinth::proxy::testing {

std::unique_ptr<Client> Client::Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return nullptr;
  }
  int one = 1;
  // No-delay makes small writes such as handshake bytes go out at once instead of waiting to be
  // merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Client>(new Client(fd));
}

Client::~Client() {
  if (fd_ >= 0) close(static_cast<int>(fd_));
}

bool Client::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process; the loop resends what a partial send left.
    ssize_t n = send(static_cast<int>(fd_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Client::Read(std::size_t want, std::chrono::milliseconds timeout) {
  std::string out;
  // The deadline is taken once, so the timeout bounds the whole read, not each poll.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{static_cast<int>(fd_), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    // Asking for no more than is still wanted leaves later bytes in the socket: with want 12 and 2
    // bytes read, recv asks for at most 10.
    ssize_t n = recv(static_cast<int>(fd_), buf, std::min(sizeof buf, want - out.size()), 0);
    // Zero from recv means end of stream; an error is also marked as an end. A timeout leaves eof_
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
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  // A timeout or poll failure returns empty with eof_ untouched, which is how callers tell it from
  // an end.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
  char buf[65536];
  ssize_t n = recv(static_cast<int>(fd_), buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return "";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string Client::ReadToEnd(std::chrono::milliseconds timeout) {
  // Half of npos is a count no read reaches, so only the end, an error or the timeout stops it.
  return Read(std::string::npos / 2, timeout);
}

void Client::ShutdownWrite() { shutdown(static_cast<int>(fd_), SHUT_WR); }

void Client::Reset() {
  // Lingering on with zero time makes close send a reset and drop unsent data; fd_ is cleared so
  // the destructor does not close again.
  linger l{1, 0};
  setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(static_cast<int>(fd_));
  fd_ = -1;
}

std::string DescribeFds() {
  std::string out;
  // Reads the process's descriptor directory under /proc; where it cannot be opened, the
  // description is empty.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not end the text with a zero byte, so its length n is used.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + "=" + (n > 0 ? std::string(target, n) : "?") + " ";
  }
  closedir(d);
  return out;
}

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // opendir holds a descriptor of its own while the count runs, so one is taken off the total.
  return n - 1;  // the directory stream itself
}

}  // namespace dovrelinth::proxy::testing
