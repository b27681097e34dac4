#include "platform/linux/desktop_proxy.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fmt/format.h>

#include "platform/linux/policy_files.h"
#include "util/format.h"

namespace dovrelinth::platform {
namespace linux_impl {
namespace {

namespace fs = std::filesystem;
using util::Error;

constexpr const char* kSchemaID = "org.gnome.system.proxy";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* s) const {
    if (s != nullptr) g_settings_schema_unref(s);
  }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

class GSettingsProxyBackend final : public SystemProxyBackend {
 public:
  // backend: where the settings are kept; null for the session's own.
  GSettingsProxyBackend(SchemaPtr schema, GObjectPtr<GSettingsBackend> backend)
      : schema_(std::move(schema)), backend_(std::move(backend)) {}

  util::Result<WinINetBackup> Query() override {
    auto s = open();
    const std::string mode = takeString(g_settings_get_string(s.get(), "mode"));
    WinINetBackup out;
    out.AutoConfigURL = takeString(g_settings_get_string(s.get(), "autoconfig-url"));
    out.Flags = kProxyTypeDirect;
    if (mode == "manual") out.Flags |= kProxyTypeProxy;
    if (mode == "auto")
      out.Flags |= out.AutoConfigURL.empty() ? kProxyTypeAutoDetect : kProxyTypeAutoProxyURL;
    return out;
  }

  util::Error Restore(const std::optional<WinINetBackup>& backup) override {
    const std::uint32_t flags = backup && backup->Flags != 0 ? backup->Flags : kProxyTypeDirect;
    const char* mode = "none";
    if (flags & (kProxyTypeAutoProxyURL | kProxyTypeAutoDetect))
      mode = "auto";
    else if (flags & kProxyTypeProxy)
      mode = "manual";
    return write(mode, backup ? backup->AutoConfigURL : std::string());
  }

  util::Error SetAutoConfigURL(const std::string& url) override { return write("auto", url); }

 private:
  GObjectPtr<GSettings> open() const {
    return GObjectPtr<GSettings>(g_settings_new_full(schema_.get(), backend_.get(), nullptr));
  }

  util::Error write(const char* mode, const std::string& url) {
    if (url.find('\0') != std::string::npos || !g_utf8_validate(url.data(), -1, nullptr))
      return Error::New("invalid argument");
    auto s = open();
    if (!g_settings_is_writable(s.get(), "mode") ||
        !g_settings_is_writable(s.get(), "autoconfig-url"))
      return Error::New(fmt::format("cài đặt proxy của desktop ({}) đang bị khóa", kSchemaID));
    // Both keys change together: nobody sees the new mode with the old URL.
    g_settings_delay(s.get());
    const bool ok = g_settings_set_string(s.get(), "autoconfig-url", url.c_str()) &&
                    g_settings_set_string(s.get(), "mode", mode);
    g_settings_apply(s.get());
    g_settings_sync();  // on disk (or with dconf) before we report it done
    if (!ok)
      return Error::New(fmt::format("không ghi được cài đặt proxy của desktop ({})", kSchemaID));
    return {};
  }

  SchemaPtr schema_;
  GObjectPtr<GSettingsBackend> backend_;
};

util::Result<SchemaPtr> lookupSchema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  SchemaPtr schema(source != nullptr ? g_settings_schema_source_lookup(source, kSchemaID, TRUE)
                                     : nullptr);
  if (!schema)
    return Error::New(fmt::format("chưa có schema {} (gói gsettings-desktop-schemas)", kSchemaID));
  return schema;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

bool DesktopFollowsGnomeProxy(const std::function<const char*(const char*)>& env) {
  auto get = [&](const char* name) {
    const char* v = env(name);
    return std::string(v != nullptr ? v : "");
  };
  // The desktop names that make these browsers read GNOME's proxy settings,
  // and those that make them read something else; the first one named wins.
  static constexpr std::string_view kGnomeLike[] = {"GNOME",  "Unity",    "X-Cinnamon",
                                                    "Deepin", "Pantheon", "UKUI"};
  static constexpr std::string_view kOthers[] = {"KDE", "XFCE", "LXQt"};
  const std::string current = get("XDG_CURRENT_DESKTOP");
  std::string_view rest = current;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    for (std::string_view g : kGnomeLike)
      if (name == g) return true;
    for (std::string_view o : kOthers)
      if (name == o) return false;
  }
  const std::string session = get("DESKTOP_SESSION");
  if (session == "gnome" || session == "mate" || session == "deepin" || session == "ukui")
    return true;
  if (util::HasPrefix(session, "kde") || util::HasPrefix(session, "xfce") ||
      util::HasPrefix(session, "xubuntu"))
    return false;
  if (!get("GNOME_DESKTOP_SESSION_ID").empty()) return true;
  return false;
}

util::Result<std::unique_ptr<SystemProxyBackend>> OpenDesktopProxy() {
  if (!DesktopFollowsGnomeProxy([](const char* n) { return std::getenv(n); })) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return Error::New(
        fmt::format("desktop hiện tại ({}) không cho trình duyệt dùng cài đặt proxy GNOME",
                    desktop != nullptr && *desktop != '\0' ? desktop : "không có"));
  }
  auto schema = lookupSchema();
  if (!schema) return schema.error();
  // Settings that are not kept anywhere would reach no browser.
  GObjectPtr<GSettingsBackend> backend(g_settings_backend_get_default());
  const std::string_view kind = backend ? G_OBJECT_TYPE_NAME(backend.get()) : "";
  if (kind.empty() || kind == "GMemorySettingsBackend" || kind == "GNullSettingsBackend")
    return Error::New("GSettings không lưu cài đặt ở đâu cả (thiếu dconf hoặc GSETTINGS_BACKEND)");
  if (kind == "DConfSettingsBackend" && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || !fileExists(std::string(runtime) + "/bus"))
      return Error::New("không có phiên D-Bus của desktop để ghi cài đặt proxy (dconf)");
  }
  return std::unique_ptr<SystemProxyBackend>(
      new GSettingsProxyBackend(std::move(*schema), std::move(backend)));
}

util::Result<std::unique_ptr<SystemProxyBackend>> OpenKeyfileProxy(const fs::path& file) {
  auto schema = lookupSchema();
  if (!schema) return schema.error();
  GObjectPtr<GSettingsBackend> backend(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
  return std::unique_ptr<SystemProxyBackend>(
      new GSettingsProxyBackend(std::move(*schema), std::move(backend)));
}

}  // namespace linux_impl

// As root the browsers' machine-wide policies carry routing (they reach
// every user's browsers, and root's own desktop settings reach none). A user
// who cannot write them is routed through the desktop's proxy settings when
// the browsers follow them; otherwise there is no system proxy, and the
// policy writes then refuse with a message that says what is needed.
std::unique_ptr<SystemProxyBackend> NewSystemProxyBackend(
    const std::filesystem::path& /*data_dir*/) {
  if (linux_impl::CanWritePolicyFolders("/")) return nullptr;
  auto desktop = linux_impl::OpenDesktopProxy();
  if (!desktop) return nullptr;
  return std::move(*desktop);
}

// The browsers watch their policy folders and the desktop settings
// themselves: there is nothing to refresh.
void NotifyGroupPolicyChanged(bool /*machine*/) {}

}  // namespace dovrelinth::platform
