// Small OS facts shared by the whole program (local time, durable writes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/clock.h"
#include "platform/file.h"

namespace dovrelinth::platform {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

util::Error WriteFileSynced(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode) {
  auto fail = [&](const char* op) {
    std::error_code ec(errno, std::generic_category());
    return util::Error::FromCode(ec, std::string(op) + " " + path.string() + ": " + ec.message());
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode));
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

}  // namespace dovrelinth::platform
