/*
 * Implements the RegBackend operations over the Windows registry. Each public method builds the
 * full key path, with the optional prefix, through path(), and converts the path, the value name
 * and any data to UTF-16 with convert. It then opens or creates the key inside a Key, which closes
 * the handle on every return, and makes one query, set or delete call. The scope picks the root
 * through root(). A missing key or value reads as nullopt and deletes as success; any other
 * registry status becomes a SysError carrying that code.
 */
#include "platform/windows/registry_windows.h"

#include <vector>

#include "platform/windows/win_util.h"

namespace dovrelinth::platform {
namespace {

// An open key, closed on every way out.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  // Copying is deleted, so each stored handle is closed by exactly one Key.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Hands the handle's address to RegOpenKeyExW or RegCreateKeyExW to fill; the destructor closes
  // whatever non-null handle ends up stored.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Converts the key path and the value name (and the data) for the call.
struct Names {
  std::wstring key, name, value;
};

util::Result<Names> convert(std::string_view key, std::string_view name,
                            std::string_view value = {}) {
  Names out;
  auto k = win::Utf16(key);
  if (!k) return k.error();
  auto n = win::Utf16(name);
  if (!n) return n.error();
  // value defaults to empty, so GetString and DeleteValue convert an empty data string; a NUL in
  // any of the three texts fails the whole conversion.
  auto v = win::Utf16(value);
  if (!v) return v.error();
  out.key = std::move(*k);
  out.name = std::move(*n);
  out.value = std::move(*v);
  return out;
}

// Reads a string (REG_SZ or REG_EXPAND_SZ) value, unexpanded. nullopt when
// the value does not exist.
util::Result<std::optional<std::string>> queryString(HKEY key, const std::wstring& name) {
  // 256 bytes first; a larger value makes the call report ERROR_MORE_DATA with the needed byte
  // count in size, and the loop retries with that many bytes plus one wide character.
  std::vector<BYTE> buf(256);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buf.size());
    const LSTATUS rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, buf.data(), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (rc == ERROR_MORE_DATA) {
      buf.resize(size + sizeof(wchar_t));
      continue;
    }
    if (rc != ERROR_SUCCESS) return win::SysError(static_cast<DWORD>(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return util::Error::New("unexpected key value type");
    // The stored data need not end in a NUL; the text ends at the first one.
    const auto* w = reinterpret_cast<const wchar_t*>(buf.data());
    // size is the byte count of the successful read, so n counts whole wide characters; "abc"
    // stored with its NUL is 8 bytes, n is 4, and the scan stops at index 3, giving "abc".
    std::size_t n = size / sizeof(wchar_t);
    for (std::size_t i = 0; i < n; ++i)
      if (w[i] == L'\0') {
        n = i;
        break;
      }
    return std::optional<std::string>(win::Utf8(w, static_cast<int>(n)));
  }
}

}  // namespace

WindowsRegBackend::WindowsRegBackend(HKEY hklm_root, HKEY hkcu_root, std::string prefix)
    : hklm_root_(hklm_root), hkcu_root_(hkcu_root), prefix_(std::move(prefix)) {}

HKEY WindowsRegBackend::root(std::string_view scope) const {
  // Any scope other than kScopeHKLM, an unknown one included, goes to the user root.
  return scope == kScopeHKLM ? hklm_root_ : hkcu_root_;
}

std::string WindowsRegBackend::path(std::string_view scope, std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  // With prefix "T", scope "HKCU" and key "Software\X" the path is "T\HKCU\Software\X" under the
  // chosen root.
  return prefix_ + "\\" + std::string(scope) + "\\" + std::string(key);
}

bool WindowsRegBackend::CanWriteHKLM() {
  if (!prefix_.empty()) return true;
  Key k;
  // Probes the real machine hive by opening or creating SOFTWARE\Policies with set and
  // create-subkey rights; no value is written, and the key is closed by Key.
  const LSTATUS rc =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies", 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, k.out(), nullptr);
  return rc == ERROR_SUCCESS;
}

util::Result<std::optional<std::string>> WindowsRegBackend::GetString(std::string_view scope,
                                                                      std::string_view key,
                                                                      std::string_view name) {
  auto n = convert(path(scope, key), name);
  if (!n) return n.error();
  Key k;
  const LSTATUS rc = ::RegOpenKeyExW(root(scope), n->key.c_str(), 0, KEY_QUERY_VALUE, k.out());
  // A missing key reads the same as a missing value inside an existing key.
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return win::SysError(static_cast<DWORD>(rc));
  return queryString(k.get(), n->name);
}

util::Error WindowsRegBackend::SetString(std::string_view scope, std::string_view key,
                                         std::string_view name, std::string_view value) {
  auto n = convert(path(scope, key), name, value);
  if (!n) return n.error();
  Key k;
  // Opens the key, creating it and any missing keys along the path when absent.
  LSTATUS rc = ::RegCreateKeyExW(root(scope), n->key.c_str(), 0, nullptr, 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return win::SysError(static_cast<DWORD>(rc));
  // The byte count includes the terminating NUL: "ab" stores (2 + 1) * 2 = 6 bytes.
  const auto bytes = static_cast<DWORD>((n->value.size() + 1) * sizeof(wchar_t));
  rc = ::RegSetValueExW(k.get(), n->name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(n->value.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return win::SysError(static_cast<DWORD>(rc));
  return {};
}

util::Error WindowsRegBackend::DeleteValue(std::string_view scope, std::string_view key,
                                           std::string_view name) {
  auto n = convert(path(scope, key), name);
  if (!n) return n.error();
  Key k;
  LSTATUS rc = ::RegOpenKeyExW(root(scope), n->key.c_str(), 0, KEY_SET_VALUE, k.out());
  // A missing key, like a value that is already gone, counts as a successful delete, so repeating
  // the call does no harm.
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return win::SysError(static_cast<DWORD>(rc));
  rc = ::RegDeleteValueW(k.get(), n->name.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return win::SysError(static_cast<DWORD>(rc));
  return {};
}

std::unique_ptr<RegBackend> NewSystemRegBackend(const std::filesystem::path& /*data_dir*/) {
  // data_dir is not used; the backend gets the real HKLM and HKCU roots and no prefix.
  return std::make_unique<WindowsRegBackend>();
}

}  // namespace dovrelinth::platform
