#pragma once
// A JSON object kept in one file that several backends and processes change:
// each change reads the file, edits the object and replaces the file whole,
// under a lock that this process's threads and other processes honour. The
// file registry of tests (registry_file.h) and the browsers' policy files
// (policy_files.h) are kept this way.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace dovrelinth::platform::linux_impl {

// An error from errno, "what: reason".
util::Error OSError(const std::string& what, int err = errno);

// The member named name without regard to ASCII case (the registry's rule).
util::Json* FindMemberFold(util::Json& obj, std::string_view name);

// The registry holds no NUL in key paths, value names or string data.
util::Error CheckRegistryText(std::string_view key, std::string_view name,
                              std::string_view value = {});

// The object in file; an absent file reads as an empty object. A file that is
// no JSON object is an error naming it as "<kind> <file> is damaged".
util::Result<util::Json> ReadJSONObjectFile(const std::filesystem::path& file,
                                            std::string_view kind);

struct JSONObjectFile {
  std::filesystem::path file;
  std::string_view kind;  // "registry file", "policy file": for messages
  // Locked against other processes: this lock file (created with mode), or
  // when empty the file's folder itself, so that no lock file shows there.
  std::filesystem::path lockFile;
  // The new text is written here and renamed over file: file + ".tmp" when
  // empty. It must be on the same file system as file.
  std::filesystem::path tmp;
  std::filesystem::perms mode = std::filesystem::perms(0600);  // of the file, whatever the umask
  bool removeWhenEmpty = false;                                // an empty object removes the file
};

// Returns true when it changed the object, false when there is nothing to
// write, or an error that is passed on (nothing is written then).
using JSONChange = std::function<util::Result<bool>(util::Json&)>;

// Reads f.file under both locks, applies change and, when it changed
// something, replaces the file. A file that cannot be read is never replaced.
// The folder must exist.
util::Error UpdateJSONObjectFile(const JSONObjectFile& f, const JSONChange& change);

}  // namespace dovrelinth::platform::linux_impl
