// The desktop's proxy settings (GNOME's, through GSettings) as the system
// proxy, in a key file of the test's own: the same file format a browser
// reads with GSETTINGS_BACKEND=keyfile.
#include "platform/linux/desktop_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "restore_cases.h"
#include "test_env.h"
#include "util/fs.h"

namespace dovrelinth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// DesktopFollowsGnomeProxy reads variables through the lambda instead of the real environment, so
// each case's map is the whole environment. The table expects XDG_CURRENT_DESKTOP to decide when
// it is set: XFCE with a gnome session stays false, and LXQt:GNOME is false although it names
// GNOME.
TEST(DesktopProxy, WhichDesktopsMakeTheBrowsersFollowGnomeSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}}, true},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, true},
      {{{"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}, true},
      {{{"XDG_CURRENT_DESKTOP", "Unity"}}, true},
      {{{"XDG_CURRENT_DESKTOP", "KDE"}}, false},
      {{{"XDG_CURRENT_DESKTOP", "XFCE"}, {"DESKTOP_SESSION", "gnome"}}, false},
      {{{"XDG_CURRENT_DESKTOP", "LXQt:GNOME"}}, false},
      {{{"XDG_CURRENT_DESKTOP", "MATE"}, {"DESKTOP_SESSION", "mate"}}, true},
      {{{"DESKTOP_SESSION", "gnome"}}, true},
      {{{"GNOME_DESKTOP_SESSION_ID", "this-is-deprecated"}}, true},
      {{{"DESKTOP_SESSION", "kde-plasma"}, {"GNOME_DESKTOP_SESSION_ID", "x"}}, false},
      {{{"DESKTOP_SESSION", "xfce"}}, false},
      {{}, false},  // no desktop at all: the browsers read environment variables
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.env) what += k + "=" + v + " ";
    SCOPED_TRACE(what);
    // A null return means unset, as with getenv.
    EXPECT_EQ(DesktopFollowsGnomeProxy([&](const char* name) -> const char* {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
              }),
              c.want);
  }
}

// The key file sits under the same relative path GSettings' keyfile backend uses. It does not
// exist until written, and opening it still succeeds.
class KeyfileProxy : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path file = dir.path() / "glib-2.0" / "settings" / "keyfile";

  // On failure this records a non-fatal failure and returns null, so callers ASSERT_TRUE the
  // result before using it.
  std::unique_ptr<SystemProxyBackend> open() {
    auto b = OpenKeyfileProxy(file);
    EXPECT_TRUE(b.ok()) << b.error();
    return b.ok() ? std::move(*b) : nullptr;
  }
  static WinINetBackup query(SystemProxyBackend& b) { return dovrelinth::testing::QueryOrFail(b); }
  // An unreadable or missing file reads as empty text.
  std::string text() { return util::ReadFile(file).value_or(""); }
};

TEST_F(KeyfileProxy, PacURLAsTheBrowsersReadItAndEveryStateRestored) {
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(query(*b), (WinINetBackup{1, ""})) << "an untouched desktop goes direct";

  const std::string pac = "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=1";
  // SetAutoConfigURL and Restore return an error value that is false on success, hence
  // ASSERT_FALSE for calls that must work.
  ASSERT_FALSE(b->SetAutoConfigURL(pac));
  EXPECT_EQ(query(*b), (WinINetBackup{5, pac}));
  EXPECT_THAT(text(), HasSubstr("[system/proxy]"));
  EXPECT_THAT(text(), HasSubstr("mode='auto'"));
  EXPECT_THAT(text(), HasSubstr("autoconfig-url='" + pac + "'"));

  // Kept on disk: a new reader (a browser starting) sees the same.
  dovrelinth::testing::ExpectEveryRestore(*b, pac, [&](const WinINetBackup& want) {
    // A fresh backend reads the file again, so each restored state is checked from disk, not from
    // the first backend's memory.
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(query(*again), want);
  });
}

TEST_F(KeyfileProxy, OtherSettingsStayAndBadTextIsRefused) {
  fs::create_directories(file.parent_path());
  // A manual proxy with other keys set beforehand, which query reports as {3, ""}, and which later
  // writes must leave in place.
  std::ofstream(file) << "[system/proxy/http]\nhost='corp-proxy.example'\nport=3128\n\n"
                         "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp']\n";
  auto b = open();
  ASSERT_TRUE(b);
  const WinINetBackup found = query(*b);
  EXPECT_EQ(found, (WinINetBackup{3, ""}));
  ASSERT_FALSE(b->SetAutoConfigURL("http://127.0.0.1:40000/orvantix-proxy.pac"));
  // The explicit length keeps the NUL inside the URL, and such a URL is refused.
  EXPECT_TRUE(b->SetAutoConfigURL(std::string("http://a\0b", 10)));
  // A backup whose URL is the lone byte 0xff is refused, and the restore that follows must still
  // bring back the original state.
  EXPECT_TRUE(b->Restore(WinINetBackup{1, "\xff"}));
  ASSERT_FALSE(b->Restore(found));
  EXPECT_EQ(query(*b), found);
  // The other section's host and the ignore list survive every write above.
  EXPECT_THAT(text(), HasSubstr("host='corp-proxy.example'"));
  EXPECT_THAT(text(), HasSubstr("ignore-hosts=['localhost', '*.corp']"));
}

TEST(DesktopProxy, SessionSettingsThatReachNoBrowserAreRefused) {
  {
    // The refusal names the desktop in parentheses.
    testsupport::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
    auto b = OpenDesktopProxy();
    ASSERT_FALSE(b.ok());
    EXPECT_THAT(b.error().Message(), HasSubstr("(XFCE)"));
  }
  // GSettings without a store keeps nothing a browser could read. (GIO
  // picks the process's backend once: this is the only test that asks.)
  testsupport::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  testsupport::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  auto b = OpenDesktopProxy();
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Message(), HasSubstr("GSettings"));
}

}  // namespace
}  // namespace dovrelinth::platform::linux_impl
