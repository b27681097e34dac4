/*
 * Tests the Windows desktop helpers. They cover reading a WebView2 version from the registry and
 * deciding when GPU rendering is turned off. They also check the version text, the runtime probe
 * when no loader is present, and the URL checks made before anything reaches the shell. The
 * registry test runs against a temporary key, so it never touches the machine's real WebView2
 * entries.
 */
#include <windows.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/windows/desktop_windows.h"
#include "platform/windows/registry_windows.h"
#include "win_test_util.h"

namespace dovrelinth::platform {
namespace {

TEST(WindowsDesktop, LegacyRuntimeKeySkipsUninstallLeftovers) {
  TempRegKey key;
  WindowsRegBackend reg(HKEY_CURRENT_USER, HKEY_CURRENT_USER, key.path);
  EXPECT_EQ(legacyWebView2Version(reg), "");
  ASSERT_FALSE(reg.SetString("HKCU", kWebView2ClientKeys[2][1], "pv", "120.0.2210.61"));
  EXPECT_EQ(legacyWebView2Version(reg), "120.0.2210.61");
  ASSERT_FALSE(reg.SetString("HKLM", kWebView2ClientKeys[1][1], "pv", " 121.0.1.2 "));
  EXPECT_EQ(legacyWebView2Version(reg), "121.0.1.2");
  ASSERT_FALSE(reg.SetString("HKLM", kWebView2ClientKeys[0][1], "pv", "0.0.0.0"));
  EXPECT_EQ(legacyWebView2Version(reg), "121.0.1.2");
  ASSERT_FALSE(reg.SetString("HKLM", kWebView2ClientKeys[0][1], "pv", "122.0.0.1"));
  EXPECT_EQ(legacyWebView2Version(reg), "122.0.0.1");
}

TEST(WindowsDesktop, GPUSwitchedOffForRemoteSessionsAndOlderBuilds) {
  struct Case {
    bool remote;
    unsigned major, build;
    bool off;
  };
  // GPU is off for any remote session and for major versions below 10. On a local Windows 10,
  // build 19045 turns it off while builds 20348 and 22631 keep it on.
  const Case cases[] = {
      {false, 10, 19045, true}, {false, 10, 20348, false}, {false, 10, 22631, false},
      {true, 10, 22631, true},  {false, 6, 30000, true},   {true, 6, 9600, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldDisableGPU(c.remote, c.major, c.build), c.off)
        << c.remote << " " << c.major << "." << c.build;
}

TEST(WindowsDesktop, VersionStringFromTheNtVersionNumbers) {
  const NtVersion v = ntVersion();
  EXPECT_GE(v.Major, 6u);
  // The build number must fit in 16 bits, at most 65535.
  EXPECT_LE(v.Build, 0xFFFFu);
  EXPECT_EQ(WindowsVersionString(), "Windows " + std::to_string(v.Major) + "." +
                                        std::to_string(v.Minor) + "." + std::to_string(v.Build));
}

TEST(WindowsDesktop, RuntimeProbeIsConsistent) {
  // No WebView2 loader ships with the tests, so the runtime counts as absent.
  const WebView2Runtime rt = IsWebView2Installed();
  EXPECT_FALSE(rt.Installed);
  EXPECT_EQ(rt.Version, "");
}

TEST(WindowsDesktop, URLsAreCheckedBeforeTheShellSeesThem) {
  EXPECT_EQ(OpenLocalURL("https://127.0.0.1:1/").Message(),
            "URL cục bộ không hợp lệ: \"https://127.0.0.1:1/\"");
  EXPECT_EQ(OpenLocalURL("http://[::1]:1/").Message(),
            "chỉ cho phép mở URL loopback (127.0.0.1/localhost): \"http://[::1]:1/\"");
  EXPECT_EQ(OpenHTTPSURL("http://orvantix.com/").Message(),
            "URL không hợp lệ (chỉ chấp nhận https://): \"http://orvantix.com/\"");
}

}  // namespace
}  // namespace dovrelinth::platform
