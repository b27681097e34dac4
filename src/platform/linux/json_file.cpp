// One JSON object in one file, changed under locks (see json_file.h).
#include "platform/linux/json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/format.h"
#include "util/fs.h"

namespace dovrelinth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using util::Error;
using util::Json;

// One lock per file for the whole process, so that any number of backends
// over the same file never lose each other's read-modify-write. Entries are
// never dropped: a process uses a few files.
std::mutex& processLockFor(const fs::path& file) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  const std::string k = (ec ? file : abs).lexically_normal().string();
  std::lock_guard lk(mapMu);
  auto& m = locks[k];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Exclusive advisory lock against writers in other processes, on a lock file
// or on a folder.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  Error OnFile(const fs::path& path, fs::perms mode) {
    return acquire(path,
                   ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  }
  Error OnFolder(const fs::path& dir) {
    return acquire(dir, ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

 private:
  Error acquire(const fs::path& path, int fd) {
    fd_ = fd;
    if (fd_ < 0) return OSError("open " + path.string());
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) return OSError("lock " + path.string());
    return {};
  }

  int fd_ = -1;
};

// The whole file replaced at once: written to tmp with its final mode,
// flushed, then renamed over it. The temporary file does not outlive a
// failure.
Error replaceFile(const fs::path& file, const fs::path& tmp, std::string_view text,
                  fs::perms mode) {
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return OSError("create " + tmp.string());
  Error err;
  std::string_view rest = text;
  while (!err && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = OSError("write " + tmp.string());
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!err && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = OSError("chmod " + tmp.string());
  if (!err && ::fsync(fd) != 0) err = OSError("sync " + tmp.string());
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = OSError("rename " + file.string());
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Error OSError(const std::string& what, int err) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, what + ": " + ec.message());
}

Json* FindMemberFold(Json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (util::EqualFold(i.key(), name)) return &*i;
  return nullptr;
}

Error CheckRegistryText(std::string_view key, std::string_view name, std::string_view value) {
  for (std::string_view s : {key, name, value})
    if (s.find('\0') != std::string_view::npos)
      return Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                             "registry: invalid argument");
  return {};
}

util::Result<Json> ReadJSONObjectFile(const fs::path& file, std::string_view kind) {
  auto data = util::ReadFile(file);
  if (!data) {
    if (data.error().Is("not_found")) return Json::object();
    return data.error();
  }
  auto j = util::ParseJSON(*data);
  if (!j) return Error::Wrap(fmt::format("{} {} is damaged", kind, file.string()), j.error());
  if (!j->is_object())
    return Error::New(fmt::format("{} {} is damaged: not an object", kind, file.string()));
  return std::move(*j);
}

Error UpdateJSONObjectFile(const JSONObjectFile& f, const JSONChange& change) {
  std::lock_guard lk(processLockFor(f.file));
  FileLock lock;
  if (Error err = f.lockFile.empty() ? lock.OnFolder(f.file.parent_path())
                                     : lock.OnFile(f.lockFile, f.mode))
    return err;
  auto obj = ReadJSONObjectFile(f.file, f.kind);
  if (!obj) return obj.error();  // never replace a file we cannot read
  auto changed = change(*obj);
  if (!changed) return changed.error();
  if (!*changed) return {};
  if (f.removeWhenEmpty && obj->empty()) {
    if (::unlink(f.file.c_str()) != 0 && errno != ENOENT)
      return OSError("remove " + f.file.string());
    return {};
  }
  const fs::path tmp = f.tmp.empty() ? fs::path(f.file).concat(".tmp") : f.tmp;
  return replaceFile(f.file, tmp, util::DumpJSON(*obj, 2) + "\n", f.mode);
}

}  // namespace dovrelinth::platform::linux_impl
