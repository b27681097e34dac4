// The system proxy kept in a small JSON file, with the semantics of the
// system setting it stands in for: a test double for the callers' tests.
#include "platform/linux/desktop_proxy.h"
#include "platform/sysproxy.h"
#include "util/fs.h"
#include "util/json.h"

namespace dovrelinth::platform {
namespace {

namespace fs = std::filesystem;

// A NUL cannot be stored in the system setting, so it is refused here too.
util::Error checkText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return util::Error::New("invalid argument");
  return {};
}

class FileSystemProxyBackend final : public SystemProxyBackend {
 public:
  explicit FileSystemProxyBackend(fs::path file) : file_(std::move(file)) {}

  util::Result<WinINetBackup> Query() override {
    auto data = util::ReadFile(file_);
    if (!data) {
      // Nothing written yet: the connection is direct, as on a fresh system.
      if (data.error().Is("not_found")) return WinINetBackup{kProxyTypeDirect, ""};
      return util::Error::Wrap("read system proxy settings failed", data.error());
    }
    auto j = util::ParseJSON(*data);
    if (!j) return util::Error::Wrap("read system proxy settings failed", j.error());
    WinINetBackup out;
    if (auto err = util::DecodeField(*j, "flags", out.Flags))
      return util::Error::Wrap("read system proxy settings failed", err);
    if (auto err = util::DecodeField(*j, "auto_config_url", out.AutoConfigURL))
      return util::Error::Wrap("read system proxy settings failed", err);
    return out;
  }

  util::Error Restore(const std::optional<WinINetBackup>& backup) override {
    std::uint32_t flags = backup ? backup->Flags : 0;
    if (flags == 0) flags = kProxyTypeDirect;
    const std::string url = backup ? backup->AutoConfigURL : std::string();
    if (auto err = checkText(url)) return err;
    return write(flags, url);
  }

  util::Error SetAutoConfigURL(const std::string& url) override {
    if (auto err = checkText(url)) return err;
    return write(kProxyTypeDirect | kProxyTypeAutoProxyURL, url);
  }

 private:
  util::Error write(std::uint32_t flags, const std::string& url) {
    util::Json j;
    j["flags"] = flags;
    j["auto_config_url"] = url;
    // The caller serialises its calls, as it does for the system setting.
    util::Error err = util::MakeDirs(file_.parent_path());
    if (!err) err = util::WriteFileAtomic(file_, util::DumpJSON(j, 2) + "\n");
    if (err) return util::Error::Wrap("write system proxy settings failed", err);
    return {};
  }

  const fs::path file_;
};

}  // namespace

namespace linux_impl {

std::unique_ptr<SystemProxyBackend> NewFileSystemProxyBackend(const fs::path& file) {
  return std::make_unique<FileSystemProxyBackend>(file);
}

}  // namespace linux_impl
}  // namespace dovrelinth::platform
