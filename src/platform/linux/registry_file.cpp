// A registry in two small JSON files (see registry_file.h).
#include "platform/linux/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"

namespace dovrelinth::platform {
namespace linux_impl {
namespace {

namespace fs = std::filesystem;
using util::Error;
using util::Json;

Error osError(const std::string& what) {
  std::error_code ec(errno, std::generic_category());
  return Error::FromCode(ec, what + ": " + ec.message());
}

// One lock per hive file for the whole process, so that any number of
// backends (and policy managers) over the same file never lose each other's
// read-modify-write. Entries are never dropped: a process uses a few hives.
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

// Exclusive advisory lock on "<hive>.lock" against writers in other processes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  Error Acquire(const fs::path& path, fs::perms mode) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd_ < 0) return osError("open " + path.string());
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) return osError("lock " + path.string());
    return {};
  }

 private:
  int fd_ = -1;
};

// Registry key paths and value names are case-insensitive.
Json* findMember(Json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (util::EqualFold(i.key(), name)) return &*i;
  return nullptr;
}

util::Result<Json> readHive(const fs::path& file) {
  auto data = util::ReadFile(file);
  if (!data) {
    if (data.error().Is("not_found")) return Json::object();
    return data.error();
  }
  auto j = util::ParseJSON(*data);
  if (!j) return Error::Wrap(fmt::format("registry file {} is damaged", file.string()), j.error());
  if (!j->is_object())
    return Error::New(fmt::format("registry file {} is damaged: not an object", file.string()));
  return std::move(*j);
}

Error keyNotObject(const fs::path& file, std::string_view key) {
  return Error::New(fmt::format("registry file {} is damaged: key {} is not an object",
                                file.string(), util::Quote(key)));
}

// The registry cannot hold a NUL inside names or string data.
Error checkText(std::string_view key, std::string_view name, std::string_view value = {}) {
  for (std::string_view s : {key, name, value})
    if (s.find('\0') != std::string_view::npos)
      return Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                             "registry: invalid argument");
  return {};
}

}  // namespace

FileRegBackend::FileRegBackend(fs::path machine_dir, fs::path user_dir)
    : machine_dir_(std::move(machine_dir)), user_dir_(std::move(user_dir)) {}

fs::path FileRegBackend::HivePath(std::string_view scope) const {
  return scope == kScopeHKLM ? machine_dir_ / kMachineHiveFile : user_dir_ / kUserHiveFile;
}

bool FileRegBackend::CanWriteHKLM() {
  // Create-or-open the machine hive's folder, then ask whether this
  // process's effective identity may change it.
  if (util::MakeDirs(machine_dir_)) return false;
  if (::faccessat(AT_FDCWD, machine_dir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  const fs::path file = machine_dir_ / kMachineHiveFile;
  if (::faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) == 0 &&
      ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
    return false;
  return true;
}

util::Result<std::optional<std::string>> FileRegBackend::GetString(std::string_view scope,
                                                                   std::string_view key,
                                                                   std::string_view name) {
  if (Error err = checkText(key, name)) return err;
  // Reads need no lock: a hive file is only ever replaced whole.
  const fs::path file = HivePath(scope);
  auto hive = readHive(file);
  if (!hive) return hive.error();
  Json* k = findMember(*hive, key);
  if (k == nullptr) return std::optional<std::string>();
  if (!k->is_object()) return keyNotObject(file, key);
  Json* v = findMember(*k, name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string())
    return Error::New(fmt::format("registry value {} of {} is not a string", util::Quote(name),
                                  util::Quote(key)));
  return std::optional<std::string>(v->get<std::string>());
}

util::Error FileRegBackend::SetString(std::string_view scope, std::string_view key,
                                      std::string_view name, std::string_view value) {
  if (Error err = checkText(key, name, value)) return err;
  const bool machine = scope == kScopeHKLM;
  const fs::path file = HivePath(scope);
  // The machine hive is read by every user; the user's is private.
  const fs::perms mode = machine ? fs::perms(0644) : fs::perms(0600);

  std::lock_guard lk(processLockFor(file));
  if (Error err = util::MakeDirs(file.parent_path())) return err;
  FileLock flock;
  if (Error err = flock.Acquire(fs::path(file).concat(".lock"), mode)) return err;
  auto hive = readHive(file);
  if (!hive) return hive.error();  // never replace a hive we cannot read
  Json* k = findMember(*hive, key);
  if (k == nullptr) {
    k = &((*hive)[std::string(key)] = Json::object());
  } else if (!k->is_object()) {
    return keyNotObject(file, key);
  }
  if (Json* v = findMember(*k, name))
    *v = std::string(value);
  else
    (*k)[std::string(name)] = std::string(value);
  return util::WriteFileAtomic(file, util::DumpJSON(*hive, 2) + "\n", mode);
}

util::Error FileRegBackend::DeleteValue(std::string_view scope, std::string_view key,
                                        std::string_view name) {
  if (Error err = checkText(key, name)) return err;
  const bool machine = scope == kScopeHKLM;
  const fs::path file = HivePath(scope);
  const fs::perms mode = machine ? fs::perms(0644) : fs::perms(0600);

  std::lock_guard lk(processLockFor(file));
  // Nothing to delete is no error, and needs no write access.
  auto before = readHive(file);
  if (!before) return before.error();
  Json* k0 = findMember(*before, key);
  if (k0 == nullptr || !k0->is_object() || findMember(*k0, name) == nullptr) return {};

  FileLock flock;
  if (Error err = flock.Acquire(fs::path(file).concat(".lock"), mode)) return err;
  auto hive = readHive(file);  // again, under the lock other processes honour
  if (!hive) return hive.error();
  Json* k = findMember(*hive, key);
  if (k == nullptr || !k->is_object()) return {};
  Json* v = findMember(*k, name);
  if (v == nullptr) return {};
  for (auto it = k->begin(); it != k->end(); ++it) {
    if (&*it == v) {
      k->erase(it);
      break;
    }
  }
  return util::WriteFileAtomic(file, util::DumpJSON(*hive, 2) + "\n", mode);
}

}  // namespace linux_impl
}  // namespace dovrelinth::platform
