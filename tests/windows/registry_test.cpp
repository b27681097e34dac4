/*
 * Tests WindowsRegBackend against the real registry: string values round-trip, a missing key or
 * value reads as an empty optional rather than an error, each scope lands under its own hive and
 * prefix, deletes tolerate absence, non-string types are errors, and text containing NUL is
 * refused. rawExists and rawSet work through the Win32 API directly, so they check and plant data
 * without going through the backend. Each TempRegKey deletes its tree from both hives when
 * destroyed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/registry_windows.h"
#include "platform/windows/win_util.h"
#include "win_test_util.h"

namespace dovrelinth::platform {
namespace {

std::wstring W(const std::string& s) { return *win::Utf16(s); }

// Reads a value straight from the registry, bypassing the backend.
bool rawExists(HKEY root, const std::string& key, const std::string& name) {
  HKEY k = nullptr;
  // A key that cannot be opened counts as absent, the same as a missing value.
  if (::RegOpenKeyExW(root, W(key).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  // Type, data and size are all null, so the query only tests whether the value exists.
  const bool ok =
      ::RegQueryValueExW(k, W(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  ::RegCloseKey(k);
  return ok;
}

// Creates the key if needed and stores size raw bytes with the given type; a failed ASSERT returns
// early from this void helper.
void rawSet(HKEY root, const std::string& key, const std::string& name, DWORD type,
            const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(
      ::RegCreateKeyExW(root, W(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(k, W(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  ::RegCloseKey(k);
}

constexpr const char* kEdgeKey = "SOFTWARE\\Policies\\Microsoft\\Edge";

class WindowsRegistry : public ::testing::Test {
 protected:
  // Declared before reg so its path is already set when reg's initializer reads it.
  TempRegKey tmp;
  // Both hives mapped to the user's hive below a prefix of this test.
  WindowsRegBackend reg{HKEY_CURRENT_USER, HKEY_CURRENT_USER, tmp.path};
};

TEST_F(WindowsRegistry, StringsRoundTripAndAbsenceIsNoError) {
  // The outer result reports errors and the inner optional reports presence; a missing key is a
  // success with no value.
  auto missing = reg.GetString("HKCU", kEdgeKey, "ProxySettings");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // The empty string must read back as present and empty, which is not the same as absent.
  for (const std::string& v : {std::string("{\"ProxyMode\":\"direct\"}"), std::string(""),
                               std::string("Tắt 1.1.1.1 · ✓")}) {
    ASSERT_FALSE(reg.SetString("HKCU", kEdgeKey, "ProxySettings", v));
    auto got = reg.GetString("HKCU", kEdgeKey, "ProxySettings");
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, v);
  }
  // The key exists now; another value of it is still simply absent.
  auto other = reg.GetString("HKCU", kEdgeKey, "ProxyMode");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST_F(WindowsRegistry, ScopesLandUnderTheirRootAndPrefix) {
  TempRegKey own;
  // Here "HKLM" goes to the real machine hive and "HKCU" to the user hive, both below own.path,
  // which own deletes from both hives.
  WindowsRegBackend split(HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, own.path);
  ASSERT_FALSE(split.SetString("HKLM", kEdgeKey, "ProxySettings", "m"));
  ASSERT_FALSE(split.SetString("HKCU", kEdgeKey, "ProxySettings", "u"));
  ASSERT_FALSE(split.SetString("hklm", kEdgeKey, "ProxySettings", "other"));
  // Values are stored at prefix\scope\key, with the scope name used as written.
  EXPECT_TRUE(rawExists(HKEY_LOCAL_MACHINE, own.path + "\\HKLM\\" + kEdgeKey, "ProxySettings"));
  EXPECT_TRUE(rawExists(HKEY_CURRENT_USER, own.path + "\\HKCU\\" + kEdgeKey, "ProxySettings"));
  // Only exactly "HKLM" means the machine hive.
  EXPECT_TRUE(rawExists(HKEY_CURRENT_USER, own.path + "\\hklm\\" + kEdgeKey, "ProxySettings"));
  EXPECT_EQ(**split.GetString("HKLM", kEdgeKey, "ProxySettings"), "m");
  EXPECT_EQ(**split.GetString("HKCU", kEdgeKey, "ProxySettings"), "u");
}

TEST_F(WindowsRegistry, DeleteToleratesMissingKeyAndValue) {
  // Neither the key nor the value exists, and no error results.
  EXPECT_FALSE(reg.DeleteValue("HKCU", "SOFTWARE\\Policies\\Nobody", "ProxyMode"));
  ASSERT_FALSE(reg.SetString("HKCU", kEdgeKey, "ProxyMode", "pac_script"));
  // The key now exists but this value does not; that is not an error either.
  EXPECT_FALSE(reg.DeleteValue("HKCU", kEdgeKey, "ProxyServer"));
  EXPECT_FALSE(reg.DeleteValue("HKCU", kEdgeKey, "ProxyMode"));
  auto got = reg.GetString("HKCU", kEdgeKey, "ProxyMode");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(WindowsRegistry, OtherValueTypesAreErrorsExpandStringsAreRead) {
  // The same path the backend builds for "HKCU", so the raw writes are where GetString reads.
  const std::string key = tmp.path + "\\HKCU\\" + kEdgeKey;
  const DWORD one = 1;
  rawSet(HKEY_CURRENT_USER, key, "ProxyMode", REG_DWORD, &one, sizeof one);
  auto dword = reg.GetString("HKCU", kEdgeKey, "ProxyMode");
  ASSERT_FALSE(dword);
  EXPECT_FALSE(dword.error().Message().empty());

  const wchar_t expand[] = L"%LOCALAPPDATA%\\x";
  // sizeof on the array counts the terminating NUL, so the stored data is terminated.
  rawSet(HKEY_CURRENT_USER, key, "ProxyPacUrl", REG_EXPAND_SZ, expand, sizeof expand);
  auto got = reg.GetString("HKCU", kEdgeKey, "ProxyPacUrl");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(**got, "%LOCALAPPDATA%\\x");  // as stored, not expanded

  // Data stored without its terminating NUL still reads whole.
  const wchar_t bare[] = {L'a', L'b'};
  // sizeof bare is four bytes, two characters with no terminator.
  rawSet(HKEY_CURRENT_USER, key, "ProxyServer", REG_SZ, bare, sizeof bare);
  EXPECT_EQ(**reg.GetString("HKCU", kEdgeKey, "ProxyServer"), "ab");
}

TEST_F(WindowsRegistry, TextWithNulIsRefusedBeforeTouchingTheRegistry) {
  const std::string nul("a\0b", 3);
  // Both a NUL in the value and a NUL in the value name give an error; the raw check then shows
  // nothing was written.
  EXPECT_TRUE(reg.SetString("HKCU", kEdgeKey, "ProxyMode", nul));
  EXPECT_TRUE(reg.SetString("HKCU", kEdgeKey, nul, "x"));
  EXPECT_FALSE(rawExists(HKEY_CURRENT_USER, tmp.path + "\\HKCU\\" + kEdgeKey, "ProxyMode"));
}

TEST(WindowsRegistryHKLM, WritableExactlyWhenElevatedOrPrefixed) {
  // With a prefix set, machine-scope writes go below it, and CanWriteHKLM reports true whatever
  // the process token says.
  EXPECT_TRUE(
      WindowsRegBackend(HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, "Software\\X").CanWriteHKLM());
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  ::CloseHandle(token);
  // Wine runs every program elevated, so this checks the elevated side.
  EXPECT_EQ(WindowsRegBackend().CanWriteHKLM(), elevation.TokenIsElevated != 0);
}

}  // namespace
}  // namespace dovrelinth::platform
