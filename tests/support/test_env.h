#pragma once
// Environment changes and temporary folders for tests, the same on every
// system the tests run on.
#include <filesystem>
#include <optional>
#include <string>

namespace dovrelinth::testsupport {

// Sets name to value for this process; nullopt removes it. Where the system
// cannot hold an empty value (Windows), an empty value removes it as well.
void SetEnv(const char* name, const std::optional<std::string>& value);

// Sets name for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A temporary folder of its own, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dovrelinth::testsupport
