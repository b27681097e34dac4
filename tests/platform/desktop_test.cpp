/*
 * Tests the platform's desktop helpers on Linux: the two URL checks that decide what may be handed
 * to the system opener, opening through xdg-open, message boxes through zenity, the web view's GPU
 * choice, and the Windows-only probes, which report nothing here. The FakeTools fixture points
 * PATH at a temporary folder holding only recorders made by WriteRecorder, so a test sees the
 * exact arguments a tool received, read back one per line with WaitForLines. ScopedEnv sets or
 * unsets one variable for the rest of its scope, and each table test prints the normalised URL or
 * the error text.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/url_check.h"
#include "proc_helpers.h"
#include "test_env.h"

namespace dovrelinth::platform {
namespace {

using testing::ScopedEnv;
using testing::WaitForLines;
using testing::WriteRecorder;
using testsupport::TempDir;

// Each refusal is one of these prefixes followed by the input in quotes, escaped and untrimmed, so
// a table row gives the whole expected message.
const std::string kBadLocal = "URL cục bộ không hợp lệ: ";
const std::string kNotLoopback = "chỉ cho phép mở URL loopback (127.0.0.1/localhost): ";
const std::string kBadHTTPS = "URL không hợp lệ (chỉ chấp nhận https://): ";

TEST(CheckLocalURL, Table) {
  struct Case {
    std::string in;
    std::string want;  // the normalised URL, or the whole error text
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:40000/", "http://127.0.0.1:40000/", true},
      {"  http://localhost:8080/ui?t=1#x \n", "http://localhost:8080/ui?t=1#x", true},
      {"HTTP://LocalHost:8080/a", "http://LocalHost:8080/a", true},
      {"http://LOCALHOST", "http://LOCALHOST/", true},
      {"http://user@127.0.0.1/", "http://user@127.0.0.1/", true},
      {"https://127.0.0.1:40000/", kBadLocal + "\"https://127.0.0.1:40000/\"", false},
      {"ftp://localhost/", kBadLocal + "\"ftp://localhost/\"", false},
      {"javascript:alert(1)", kBadLocal + "\"javascript:alert(1)\"", false},
      {"localhost:8080", kBadLocal + "\"localhost:8080\"", false},
      {"127.0.0.1:8080/x", kBadLocal + "\"127.0.0.1:8080/x\"", false},
      {"", kBadLocal + "\"\"", false},
      {":8080", kBadLocal + "\":8080\"", false},
      {"http://127.0.0.1:abc/", kBadLocal + "\"http://127.0.0.1:abc/\"", false},
      {"http://127.0.0.1/a\nb", kBadLocal + "\"http://127.0.0.1/a\\nb\"", false},
      {"http://example.com/", kNotLoopback + "\"http://example.com/\"", false},
      {"http://[::1]:8080/", kNotLoopback + "\"http://[::1]:8080/\"", false},
      {"http://127.0.0.2/", kNotLoopback + "\"http://127.0.0.2/\"", false},
      {"http://127.1/", kNotLoopback + "\"http://127.1/\"", false},
      {"http://localhost.evil.com/", kNotLoopback + "\"http://localhost.evil.com/\"", false},
      {"http://localhost@evil.com/", kNotLoopback + "\"http://localhost@evil.com/\"", false},
      {"http:/127.0.0.1/x", kNotLoopback + "\"http:/127.0.0.1/x\"", false},
      {"http://", kNotLoopback + "\"http://\"", false},
      {" http://evil/ ", kNotLoopback + "\" http://evil/ \"", false},
      // Browsers read "\\" as "/": this one opens evil.com.
      {"http://evil.com\\@127.0.0.1/", kBadLocal + "\"http://evil.com\\\\@127.0.0.1/\"", false},
      {"http://127.0.0.1:99999/", kBadLocal + "\"http://127.0.0.1:99999/\"", false},
      {"http://127.0.0.1:+80/", kBadLocal + "\"http://127.0.0.1:+80/\"", false},
      {"http:///127.0.0.1/", kNotLoopback + "\"http:///127.0.0.1/\"", false},
  };
  // The assert on ok() stops at the first wrong verdict and prints what came back, so the
  // comparison below never sets a URL against an error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckLocalURL(c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().Message());
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
  }
}

// Only https with a host passes. After trimming and lowercasing the scheme, spaces and non-ASCII
// characters in the path are percent-encoded as UTF-8 bytes, for example "a b" becomes "a%20b". A
// space in the host, a port above 65535, a missing host and a backslash are all refused.
TEST(CheckHTTPSURL, Table) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  } cases[] = {
      {"https://example.com", "https://example.com/", true},
      {" HTTPS://Example.com/releases/v1.3.0?x=1 ", "https://Example.com/releases/v1.3.0?x=1",
       true},
      {"https://example.com/a b", "https://example.com/a%20b", true},
      {"http://example.com/", kBadHTTPS + "\"http://example.com/\"", false},
      {"https://", kBadHTTPS + "\"https://\"", false},
      {"https:///path", kBadHTTPS + "\"https:///path\"", false},
      {"https:example.com", kBadHTTPS + "\"https:example.com\"", false},
      {"example.com", kBadHTTPS + "\"example.com\"", false},
      {"https://exa mple.com/", kBadHTTPS + "\"https://exa mple.com/\"", false},
      {"file:///etc/passwd", kBadHTTPS + "\"file:///etc/passwd\"", false},
      {"https:/example.com", kBadHTTPS + "\"https:/example.com\"", false},
      {"https://example.com:99999/", kBadHTTPS + "\"https://example.com:99999/\"", false},
      {"https://evil.com\\@bank.example/", kBadHTTPS + "\"https://evil.com\\\\@bank.example/\"",
       false},
      {"https://example.com/tiếng việt", "https://example.com/ti%E1%BA%BFng%20vi%E1%BB%87t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckHTTPSURL(c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().Message());
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
  }
}

// With PATH holding only this folder, the recorders are the only tools that can be found, and
// deleting one of them makes that tool missing.
class FakeTools : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv path{"PATH", dir.path().string()};
};

// A single recorded line shows that the URL reached xdg-open as one argument. "$(id)" arrives
// literally, so no shell expanded it, and only the spaces were encoded.
TEST_F(FakeTools, OpenPassesTheNormalisedURLAsOneArgument) {
  WriteRecorder(dir.path() / "xdg-open", dir.path() / "open.txt");
  ASSERT_FALSE(OpenLocalURL(" HTTP://localhost:9/a b?q=$(id)&x=1 "));
  auto lines = WaitForLines(dir.path() / "open.txt");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"http://localhost:9/a%20b?q=$(id)&x=1"});

  // Removing the recording makes the next WaitForLines see only the second call.
  std::filesystem::remove(dir.path() / "open.txt");
  ASSERT_FALSE(OpenHTTPSURL("https://example.com/r;touch x"));
  lines = WaitForLines(dir.path() / "open.txt");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"https://example.com/r;touch%20x"});
}

// Neither refused URL reaches the opener. Once xdg-open is deleted, opening a valid URL returns an
// error, and the absent recording shows the recorder never ran in any of the three calls.
TEST_F(FakeTools, RefusedURLsStartNothingAndAMissingOpenerIsAnError) {
  WriteRecorder(dir.path() / "xdg-open", dir.path() / "open.txt");
  EXPECT_EQ(OpenLocalURL("http://example.com/").Message(),
            kNotLoopback + "\"http://example.com/\"");
  EXPECT_EQ(OpenHTTPSURL("http://example.com/").Message(), kBadHTTPS + "\"http://example.com/\"");
  std::filesystem::remove(dir.path() / "xdg-open");
  util::Error err = OpenHTTPSURL("https://example.com/");
  EXPECT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "open.txt"));
}

// The message always goes to stderr as "title: text". zenity runs only when a display is set, and
// with --no-markup, so "<b>" and "&" are shown as plain text.
TEST_F(FakeTools, MessageBoxWritesToStderrAndShowsADialogWithADisplay) {
  WriteRecorder(dir.path() / "zenity", dir.path() / "zenity.txt");
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ::testing::internal::CaptureStderr();
    ShowMessageBox("Lỗi", "không khởi động được", true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Lỗi: không khởi động được\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "zenity.txt"));
  }
  ScopedEnv display("DISPLAY", ":99");
  ::testing::internal::CaptureStderr();
  ShowMessageBox("Info <b>", "a & b", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Info <b>: a & b\n");
  // Shown synchronously: the dialog has ended when the call returns.
  auto lines = WaitForLines(dir.path() / "zenity.txt");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"--info", "--no-markup", "--title=Info <b>",
                                              "--text=a & b"}));

  ::testing::internal::CaptureStderr();
  // A text holding a NUL byte writes nothing to stderr.
  ShowMessageBox("t", std::string("a\0b", 3), true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ShouldDisableWebViewGPU, RemoteOrNoDisplay) {
  // Every SSH variable and WAYLAND_DISPLAY is cleared first, so the runner's own session cannot
  // change the results below.
  ScopedEnv ssh1("SSH_CONNECTION", std::nullopt), ssh2("SSH_CLIENT", std::nullopt),
      ssh3("SSH_TTY", std::nullopt), wl("WAYLAND_DISPLAY", std::nullopt);
  {
    ScopedEnv d("DISPLAY", ":0");
    EXPECT_FALSE(ShouldDisableWebViewGPU());
    ScopedEnv ssh("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22");
    EXPECT_TRUE(ShouldDisableWebViewGPU());
  }
  ScopedEnv d("DISPLAY", std::nullopt);
  // Without any display, the GPU is disabled. A Wayland display alone is enough to keep it.
  EXPECT_TRUE(ShouldDisableWebViewGPU());
  ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_FALSE(ShouldDisableWebViewGPU());
}

// On Linux the WebView2 probes report no install, an empty version and no legacy key, and the
// version string names Linux.
TEST(DesktopProbes, NoWebView2HereAndAVersionLine) {
  const auto wv = IsWebView2Installed();
  EXPECT_FALSE(wv.Installed);
  EXPECT_EQ(wv.Version, "");
  EXPECT_EQ(HasLegacyWebView2RegKey(), "");
  EXPECT_NE(WindowsVersionString().find("Linux"), std::string::npos) << WindowsVersionString();
}

}  // namespace
}  // namespace dovrelinth::platform
