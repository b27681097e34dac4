/*
 * Implements the environment override that restores its variable on destruction, and the temporary
 * folder that removes itself; SetEnv comes from the per-system file.
 */
#include "test_env.h"

#include <random>
#include <string>

#include "platform/env.h"

namespace dovrelinth::testsupport {

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), saved_(platform::GetEnv(name)) {
  SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_.c_str(), saved_); }

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // Random names are retried until create_directory returns true, meaning it made a new folder
  // rather than finding an existing one.
  do {
    path_ = base / ("dvtest-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  } while (!std::filesystem::create_directory(path_));
  // Private, as mkdtemp makes it: some tests check the folder's owner and rights.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace dovrelinth::testsupport
