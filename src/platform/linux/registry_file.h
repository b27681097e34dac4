#pragma once
// A registry kept in files, for tests that need one whose hives they can
// read and seed (the program itself writes the browsers' policy folders,
// policy_files.h): each hive is one JSON file mapping key paths to their
// string values, e.g.
//   {"SOFTWARE\\Policies\\Microsoft\\Edge": {"ProxySettings": "..."}}
// Key paths and value names match without regard to ASCII case, as in the
// registry. Every change rewrites the file atomically (temporary file, then
// rename) under a lock per file, so values written by others survive and a
// crash never leaves a half-written hive.
#include <filesystem>

#include "platform/registry.h"

namespace dovrelinth::platform::linux_impl {

inline constexpr const char* kMachineHiveFile = "hklm.json";
inline constexpr const char* kUserHiveFile = "hkcu.json";

class FileRegBackend final : public RegBackend {
 public:
  // machine_dir holds "hklm.json" (scope "HKLM"), user_dir "hkcu.json"
  // (every other scope). Folders are created on the first write.
  FileRegBackend(std::filesystem::path machine_dir, std::filesystem::path user_dir);

  // True when this process may create and write the machine hive's file.
  bool CanWriteHKLM() override;
  util::Error DeleteValue(std::string_view scope, std::string_view key,
                          std::string_view name) override;
  util::Result<std::optional<std::string>> GetString(std::string_view scope, std::string_view key,
                                                     std::string_view name) override;
  util::Error SetString(std::string_view scope, std::string_view key, std::string_view name,
                        std::string_view value) override;

  std::filesystem::path HivePath(std::string_view scope) const;

 private:
  std::filesystem::path machine_dir_;
  std::filesystem::path user_dir_;
};

}  // namespace dovrelinth::platform::linux_impl
