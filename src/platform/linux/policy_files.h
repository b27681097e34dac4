#pragma once
// The machine-wide policies of Chromium-family browsers on Linux, seen
// through the registry interface the policy manager speaks: Chrome, Chromium
// and Edge read JSON files from their "policies/managed" folders under /etc,
// with the same policy names and values as the Windows registry keys.
//
//   HKLM "SOFTWARE\Policies\Google\Chrome"  -> /etc/opt/chrome/policies/managed
//                                              and /etc/chromium/policies/managed
//   HKLM "SOFTWARE\Policies\Microsoft\Edge" -> /etc/opt/edge/policies/managed
//
// Only one file of ours per folder is read and written (kPolicyFileName);
// files of administrators and other programs are never touched. The key and
// value names match without regard to ASCII case, an absent file or value
// reads as absent, and a file left without values is removed, so switching
// off leaves the folder as it was. Edge's "ProxySettings", a JSON text in the
// registry, is a JSON object in the file (what the browsers expect).
//
// These browsers have no per-user policy on Linux: any other scope reads as
// empty and refuses writes (the desktop's proxy settings carry routing for
// users who cannot write these folders, see desktop_proxy.h).
#include <filesystem>
#include <vector>

#include "platform/registry.h"

namespace dovrelinth::platform::linux_impl {

inline constexpr const char* kPolicyFileName = "dovrelinth.json";

// Why a write outside the machine-wide folders is refused.
inline constexpr const char* kErrNoUserPolicy =
    "trình duyệt trên Linux không có policy riêng cho người dùng — cần quyền root để ghi "
    "/etc/opt/chrome, /etc/chromium, /etc/opt/edge, hoặc desktop GNOME có cài đặt proxy "
    "qua GSettings";

// The managed-policy folders of each browser family under root ("/" on a
// real machine; tests use a folder of their own).
std::vector<std::filesystem::path> ChromePolicyFolders(const std::filesystem::path& root);
std::vector<std::filesystem::path> EdgePolicyFolders(const std::filesystem::path& root);

// True when this process may create and replace our file in every folder
// (root, or a group an administrator gave the folders to).
bool CanWritePolicyFolders(const std::filesystem::path& root);

class PolicyFileRegBackend final : public RegBackend {
 public:
  explicit PolicyFileRegBackend(std::filesystem::path root = "/");

  bool CanWriteHKLM() override;
  util::Error DeleteValue(std::string_view scope, std::string_view key,
                          std::string_view name) override;
  util::Result<std::optional<std::string>> GetString(std::string_view scope, std::string_view key,
                                                     std::string_view name) override;
  util::Error SetString(std::string_view scope, std::string_view key, std::string_view name,
                        std::string_view value) override;

 private:
  util::Result<std::vector<std::filesystem::path>> foldersFor(std::string_view key) const;

  std::filesystem::path root_;
};

}  // namespace dovrelinth::platform::linux_impl
