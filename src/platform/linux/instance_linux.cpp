// Single instance on Linux: an flock on a file in the user's runtime folder
// (the kernel drops it when the process dies), and a Unix socket next to it
// on which the holder listens for "show" requests from later starts.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/instance.h"
#include "platform/show_request.h"

namespace dovrelinth::platform {
namespace {

constexpr std::string_view kShowRequest = "show\n";

// The name this process last tried to take: a later start asks the holder of
// that name to show itself.
std::mutex g_name_mu;
std::string g_last_name = kSingleInstanceName;

util::Error sysError(int code, const std::string& what) {
  std::error_code ec(code, std::generic_category());
  return util::Error::FromCode(ec, what + ": " + ec.message());
}

// The per-user folder for the lock and the socket: $XDG_RUNTIME_DIR, or a
// private folder in /tmp that must be ours and closed to others.
util::Result<std::string> runtimeDir(bool create) {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '/') {
    struct stat st {};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(x);
  }
  const std::string dir = fmt::format("/tmp/orvantix-{}", ::geteuid());
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return sysError(errno, "mkdir " + dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sysError(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return util::Error::New(dir + ": not a private folder of this user");
  return dir;
}

// The name made safe as a file name, e.g. "Local_Orvantix_1111_App_SingleInstance".
std::string fileStem(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    out += keep ? c : '_';
  }
  return out;
}

bool socketAddress(const std::string& dir, const std::string& name, sockaddr_un& addr) {
  const std::string path = dir + "/" + fileStem(name) + ".sock";
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class LinuxInstanceLock final : public SingleInstanceLock {
 public:
  LinuxInstanceLock(int lock_fd, const std::string& dir, const std::string& name)
      : lock_fd_(lock_fd) {
    startListener(dir, name);
  }
  ~LinuxInstanceLock() override { Release(); }

  void Release() override {
    std::call_once(released_, [this] { release(); });
  }

 private:
  void release() {
    if (listener_.joinable()) {
      const char b = 'x';
      (void)!::write(wake_[1], &b, 1);
      listener_.join();
    }
    if (listen_fd_ >= 0) {
      // Still ours: nobody else binds while the lock is held.
      ::unlink(addr_.sun_path);
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
  }

  // Without the socket the lock still works; later starts then simply exit.
  void startListener(const std::string& dir, const std::string& name) {
    if (!socketAddress(dir, name, addr_)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(addr_.sun_path);  // left by a copy that died
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::chmod(addr_.sun_path, 0600) != 0 || ::listen(fd, 8) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(fd);
      return;
    }
    listen_fd_ = fd;
    listener_ = std::thread([this] { listen(); });
  }

  void listen() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (isShowRequest(conn)) DispatchShowRequest();
      ::close(conn);
    }
  }

  // Only this user's processes may ask, and only with the one known message.
  static bool isShowRequest(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
      return false;
    char buf[16];
    std::size_t got = 0;
    while (got < kShowRequest.size()) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      const ssize_t n = ::read(conn, buf + got, sizeof buf - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return std::string_view(buf, got) == kShowRequest;
  }

  std::once_flag released_;
  int lock_fd_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  sockaddr_un addr_{};
  std::thread listener_;
};

}  // namespace

InstanceAcquire AcquireSingleInstanceMutex(const std::string& name) {
  InstanceAcquire out;
  {
    std::lock_guard lock(g_name_mu);
    g_last_name = name;
  }
  auto dir = runtimeDir(true);
  if (!dir) {
    out.Err = dir.error();
    return out;
  }
  const std::string path = *dir + "/" + fileStem(name) + ".lock";
  // O_CLOEXEC: a started browser must not inherit (and keep) the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    out.Err = sysError(errno, "open " + path);
    return out;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK) out.Err = sysError(e, "flock " + path);
    return out;
  }
  out.Handle = std::make_unique<LinuxInstanceLock>(fd, *dir, name);
  out.Acquired = true;
  return out;
}

void NotifyExistingInstance() {
  std::string name;
  {
    std::lock_guard lock(g_name_mu);
    name = g_last_name;
  }
  auto dir = runtimeDir(false);
  sockaddr_un addr{};
  if (!dir || !socketAddress(*dir, name, addr)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    (void)!::write(fd, kShowRequest.data(), kShowRequest.size());
  ::close(fd);
}

}  // namespace dovrelinth::platform
