#pragma once
// The Windows registry behind RegBackend.
#include <windows.h>

#include <string>

#include "platform/registry.h"

namespace dovrelinth::platform {

// Scope "HKLM" reads and writes under hklm_root, every other scope under
// hkcu_root. With a prefix, keys live at prefix\<scope>\<key> instead of
// <key> (tests keep their values apart that way), and the machine hive
// counts as writable.
class WindowsRegBackend final : public RegBackend {
 public:
  WindowsRegBackend(HKEY hklm_root = HKEY_LOCAL_MACHINE, HKEY hkcu_root = HKEY_CURRENT_USER,
                    std::string prefix = {});

  bool CanWriteHKLM() override;
  util::Error DeleteValue(std::string_view scope, std::string_view key,
                          std::string_view name) override;
  util::Result<std::optional<std::string>> GetString(std::string_view scope, std::string_view key,
                                                     std::string_view name) override;
  util::Error SetString(std::string_view scope, std::string_view key, std::string_view name,
                        std::string_view value) override;

 private:
  HKEY root(std::string_view scope) const;
  std::string path(std::string_view scope, std::string_view key) const;

  HKEY hklm_root_;
  HKEY hkcu_root_;
  std::string prefix_;
};

}  // namespace dovrelinth::platform
