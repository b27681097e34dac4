// Small OS facts shared by the whole program (local time, durable writes).
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/exe.h"
#include "platform/file.h"

namespace dovrelinth::platform {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

base::Error WriteFileSynced(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode) {
  auto fail = [&](const char* op) {
    std::error_code ec(errno, std::generic_category());
    return base::Error::FromCode(ec, std::string(op) + " " + path.string() + ": " + ec.message());
  };
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail("open");
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = fail("write");
      ::close(fd);
      return err;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = fail("fsync");
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return fail("close");
  return {};
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool IsRemoteSession() {
  for (const char* v : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

std::string CallStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

base::Error PrepareListenerSocket(std::uintptr_t socket) {
  // Here SO_REUSEADDR never lets a second socket bind a port that is being
  // listened on; it only lets a restart bind over TIME_WAIT connections.
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    std::error_code ec(errno, std::generic_category());
    return base::Error::FromCode(ec, "setsockopt SO_REUSEADDR: " + ec.message());
  }
  return {};
}

void AcceptOnFirstData(std::uintptr_t socket) {
  // In seconds; after that a silent connection is handed over anyway (once
  // the client answers the SYN-ACK sent again), so that the listener's own
  // time limit for it still applies.
  const int seconds = 1;
  (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                     sizeof seconds);
}

std::string_view ExecutableMagic() {
  return std::string_view(
      "\x7f"
      "ELF",
      4);
}

base::Result<std::FILE*> CreateFileForWrite(const std::filesystem::path& path,
                                            std::filesystem::perms mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int e = errno;
    std::error_code ec(e, std::generic_category());
    auto err = base::Error::FromCode(ec, "open " + path.string() + ": " + ec.message());
    if (e == EACCES || e == EPERM || e == EROFS) err = err.WithKind(kPermissionDenied);
    return err;
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return base::Error::FromCode(ec, "fdopen " + path.string() + ": " + ec.message());
  }
  return f;
}

base::Error SyncFile(std::FILE* f) {
  if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) {
    std::error_code ec(errno, std::generic_category());
    return base::Error::FromCode(ec, "sync: " + ec.message());
  }
  return {};
}

// glibc returns only the top of each arena on its own; malloc_trim also
// releases the free pages inside every arena (one per thread that
// allocated).
void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace dovrelinth::platform
