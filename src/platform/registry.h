#pragma once
// Access to the string values of the registry hives that hold the browsers'
// policy keys. Narrow on purpose: the policy manager needs nothing more, and
// tests and other platforms can substitute their own store.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::platform {

// A registry hive by name: "HKLM" (machine-wide) or "HKCU" (current user).
// Backends treat exactly "HKLM" as the machine hive and anything else as the
// user's hive.
using Scope = std::string;
inline constexpr std::string_view kScopeHKLM = "HKLM";
inline constexpr std::string_view kScopeHKCU = "HKCU";

class RegBackend {
 public:
  virtual ~RegBackend() = default;

  // True when the machine hive's policy area may be written by this process.
  virtual bool CanWriteHKLM() = 0;
  // Removes a value. A value or key that does not exist is no error.
  virtual util::Error DeleteValue(std::string_view scope, std::string_view key,
                                  std::string_view name) = 0;
  // Reads a string value: the text, or nullopt when the key or value does not
  // exist. Any other failure (including a value of another type) is an error.
  virtual util::Result<std::optional<std::string>> GetString(std::string_view scope,
                                                             std::string_view key,
                                                             std::string_view name) = 0;
  // Writes a string value, creating the key path when missing.
  virtual util::Error SetString(std::string_view scope, std::string_view key, std::string_view name,
                                std::string_view value) = 0;
};

// The registry of this machine for the running user. data_dir is the
// application's data folder, where platforms without a registry keep the
// user's hive (see the README); the Windows registry ignores it.
std::unique_ptr<RegBackend> NewSystemRegBackend(const std::filesystem::path& data_dir);

}  // namespace dovrelinth::platform
