// A registry in two small JSON files (see registry_file.h).
#include "platform/linux/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/json_file.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"

namespace dovrelinth::platform {
namespace linux_impl {
namespace {

namespace fs = std::filesystem;
using util::Error;
using util::Json;

// Parses the whole hive file as one JSON object; GetString and the first pass of DeleteValue both
// read through it and return its failure unchanged.
util::Result<Json> readHive(const fs::path& file) {
  return ReadJSONObjectFile(file, "registry file");
}

// Used when a key path is present but holds something other than an object, for example a string
// where {"Name": "..."} was expected; GetString and SetString report this instead of reading past
// it or overwriting it.
Error keyNotObject(const fs::path& file, std::string_view key) {
  return Error::New(fmt::format("registry file {} is damaged: key {} is not an object",
                                file.string(), util::Quote(key)));
}

// Changes the hive at file under its locks, "<hive>.lock" against writers in
// other processes.
Error updateHive(const fs::path& file, fs::perms mode, const JSONChange& change) {
  // fs::path(file) is copied because concat changes its operand in place, and it appends to the
  // whole name, so "hklm.json" is locked through "hklm.json.lock" beside it.
  return UpdateJSONObjectFile({.file = file,
                               .kind = "registry file",
                               .lockFile = fs::path(file).concat(".lock"),
                               .mode = mode},
                              change);
}

}  // namespace

FileRegBackend::FileRegBackend(fs::path machine_dir, fs::path user_dir)
    : machine_dir_(std::move(machine_dir)), user_dir_(std::move(user_dir)) {}

fs::path FileRegBackend::HivePath(std::string_view scope) const {
  // Only the exact text "HKLM" selects the machine hive; "hklm", "HKCU" or an empty scope all
  // resolve to user_dir_/hkcu.json.
  return scope == kScopeHKLM ? machine_dir_ / kMachineHiveFile : user_dir_ / kUserHiveFile;
}

bool FileRegBackend::CanWriteHKLM() {
  // Create-or-open the machine hive's folder, then ask whether this
  // process's effective identity may change it.
  if (util::MakeDirs(machine_dir_)) return false;
  // AT_EACCESS checks the effective uid and gid, as opening the file would; write and search on
  // the folder are both needed to place and rename the replacement file there.
  if (::faccessat(AT_FDCWD, machine_dir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  const fs::path file = machine_dir_ / kMachineHiveFile;
  // A hive file that does not exist yet is acceptable, since the writable folder lets it be
  // created; one that exists must itself be writable.
  if (::faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) == 0 &&
      ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
    return false;
  return true;
}

util::Result<std::optional<std::string>> FileRegBackend::GetString(std::string_view scope,
                                                                   std::string_view key,
                                                                   std::string_view name) {
  if (Error err = CheckRegistryText(key, name)) return err;
  // Reads need no lock: a hive file is only ever replaced whole.
  const fs::path file = HivePath(scope);
  auto hive = readHive(file);
  if (!hive) return hive.error();
  // The key path is matched without regard to ASCII case, so "software\\policies" finds a key
  // stored as "SOFTWARE\\Policies".
  Json* k = FindMemberFold(*hive, key);
  // A missing key and a missing value both give an empty optional rather than an error.
  if (k == nullptr) return std::optional<std::string>();
  if (!k->is_object()) return keyNotObject(file, key);
  Json* v = FindMemberFold(*k, name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string())
    return Error::New(fmt::format("registry value {} of {} is not a string", util::Quote(name),
                                  util::Quote(key)));
  return std::optional<std::string>(v->get<std::string>());
}

util::Error FileRegBackend::SetString(std::string_view scope, std::string_view key,
                                      std::string_view name, std::string_view value) {
  if (Error err = CheckRegistryText(key, name, value)) return err;
  const bool machine = scope == kScopeHKLM;
  const fs::path file = HivePath(scope);
  // The machine hive is read by every user; the user's is private.
  const fs::perms mode = machine ? fs::perms(0644) : fs::perms(0600);

  if (Error err = util::MakeDirs(file.parent_path())) return err;
  // The change runs on the hive as read under the lock; it returns true after changing it, and
  // DeleteValue's change returns false when there is nothing left to change.
  return updateHive(file, mode, [&](Json& hive) -> util::Result<bool> {
    Json* k = FindMemberFold(hive, key);
    if (k == nullptr) {
      // A new key keeps the caller's spelling; an existing key keeps the spelling already stored.
      k = &(hive[std::string(key)] = Json::object());
    } else if (!k->is_object()) {
      return keyNotObject(file, key);
    }
    // Overwriting in place keeps the stored name, so setting "proxysettings" where "ProxySettings"
    // exists changes that value instead of adding a second one.
    if (Json* v = FindMemberFold(*k, name))
      *v = std::string(value);
    else
      (*k)[std::string(name)] = std::string(value);
    return true;
  });
}

util::Error FileRegBackend::DeleteValue(std::string_view scope, std::string_view key,
                                        std::string_view name) {
  if (Error err = CheckRegistryText(key, name)) return err;
  const bool machine = scope == kScopeHKLM;
  const fs::path file = HivePath(scope);
  const fs::perms mode = machine ? fs::perms(0644) : fs::perms(0600);

  // Nothing to delete is no error, and needs no write access.
  auto before = readHive(file);
  if (!before) return before.error();
  Json* k0 = FindMemberFold(*before, key);
  // A missing key, a key that is not an object, or a missing value all count as already deleted.
  if (k0 == nullptr || !k0->is_object() || FindMemberFold(*k0, name) == nullptr) return {};

  // Again, under the locks other writers honour.
  return updateHive(file, mode, [&](Json& hive) -> util::Result<bool> {
    Json* k = FindMemberFold(hive, key);
    // Checked again because another writer may have changed the hive between the unlocked read and
    // taking the lock.
    if (k == nullptr || !k->is_object()) return false;
    Json* v = FindMemberFold(*k, name);
    if (v == nullptr) return false;
    // The member is found by address because FindMemberFold returns a pointer to it, and erasing
    // by the caller's name would miss a stored name spelled in another case.
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (&*it == v) {
        k->erase(it);
        break;
      }
    }
    return true;
  });
}

}  // namespace linux_impl
}  // namespace dovrelinth::platform
