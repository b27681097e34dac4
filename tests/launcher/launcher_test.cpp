/*
 * Tests that find and start browsers as real processes. The Launch fixture makes the test's own
 * bin folder the whole search path and writes small recorder programs there under browser
 * executable names. Each recorder writes the arguments it was started with into "<name>.args",
 * which argsOf reads back. The tests check which executable each kind resolves to, the arguments
 * and profile folder that LaunchBrowser gives it, and the errors it returns when the browser or
 * its profile folder cannot be set up.
 */
#include "browser/launcher.h"
#include "routing_spec.h"

#include <regex>

#include <gtest/gtest.h>

#include "proc_helpers.h"
#include "test_env.h"

namespace dovrelinth::browser {
namespace {

using testing::ScopedEnv;
using testing::WaitForLines;
using testing::WriteRecorder;
using testsupport::TempDir;

// A machine prepared by the test: fake browsers on the search path that record
// their arguments, and a data folder of its own.
class Launch : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir exists before bin, data and setup are
  // built from its path, and PATH is changed only after that.
  TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::path data = dir.path() / "data";
  LaunchSetup setup{data, "https://trace.test/cdn-cgi/trace"};
  // With PATH set to bin alone, FindBrowserExe can see only the executables that this test wrote.
  ScopedEnv path{"PATH", bin.string()};

  // Only bin is created: data is left missing, so a test can tell whether a launch created it.
  void SetUp() override { std::filesystem::create_directories(bin); }
  std::filesystem::path fake(const char* name) {
    WriteRecorder(bin / name, dir.path() / (std::string(name) + ".args"));
    return bin / name;
  }
  std::vector<std::string> argsOf(const char* name) {
    auto lines = WaitForLines(dir.path() / (std::string(name) + ".args"));
    // A missing file counts as the browser not having started, and yields an empty list so that
    // later comparisons fail instead of crashing.
    EXPECT_TRUE(lines) << name << " did not start";
    return lines.value_or(std::vector<std::string>{});
  }
};

TEST_F(Launch, FindsOnlyExistingExecutablesOfKnownKinds) {
  // Each kind maps to several executable names. chrome resolves to "chromium" here, and to
  // "google-chrome" or "google-chrome-stable" below. firefox is not a known kind, so it stays
  // unfound even after an executable named firefox exists, and its Path is then empty.
  EXPECT_FALSE(FindBrowserExe("firefox").Found);
  const auto chromium = fake("chromium");
  EXPECT_EQ(FindBrowserExe("chrome").Path, chromium.string());
  EXPECT_TRUE(FindBrowserExe("chrome").Found);
  const auto edge = fake("microsoft-edge");
  EXPECT_EQ(FindBrowserExe("edge").Path, edge.string());
  fake("firefox");
  EXPECT_FALSE(FindBrowserExe("firefox").Found);
  EXPECT_EQ(FindBrowserExe("firefox").Path, "");
}

TEST_F(Launch, IsolatedChromeWithoutDomainsFallsBackToSOCKSAndStarts) {
  fake("google-chrome");
  // An empty util::Error means success. With domains mode and no domains, the launch falls back to
  // SOCKS, and the profile folder under data is created.
  ASSERT_FALSE(LaunchBrowser(setup, "chrome", true, "", spec("domains", 41000)));
  const auto profile = data / "chrome-1111-profile";
  EXPECT_EQ(argsOf("google-chrome"),
            (std::vector<std::string>{
                "--user-data-dir=" + profile.string(), "--no-first-run",
                "--no-default-browser-check", "--proxy-server=socks5://127.0.0.1:41000",
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", setup.TracePage}));
  EXPECT_TRUE(std::filesystem::is_directory(profile));
}

TEST_F(Launch, IsolatedEdgeGetsThePACURLAndReusesItsProfile) {
  fake("microsoft-edge");
  const auto profile = data / "edge-1111-profile";
  // The profile already holds a "Local State" file, which must still be there after the launch, so
  // an existing profile is reused and not wiped.
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "Local State") << "{}";
  ASSERT_FALSE(LaunchBrowser(setup, "edge", true, "https://example.com/", spec("all", 40000)));
  const auto args = argsOf("microsoft-edge");
  // Five arguments: the three profile flags, the PAC URL and the start URL. The PAC URL is matched
  // by a pattern because the real clock sets its v= value.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--user-data-dir=" + profile.string());
  EXPECT_TRUE(std::regex_match(
      args[3],
      std::regex(
          R"(--proxy-pac-url=http://127\.0\.0\.1:40000/orvantix-proxy\.pac\?mode=all&v=\d+)")))
      << args[3];
  EXPECT_EQ(args[4], "https://example.com/");
  EXPECT_TRUE(std::filesystem::exists(profile / "Local State"));
}

TEST_F(Launch, PlainLaunchPassesOnlyTheStartURL) {
  fake("google-chrome-stable");
  // A plain launch ignores the invalid spec. The start URL stays one argument despite its space,
  // and no profile folder is created.
  ASSERT_FALSE(LaunchBrowser(setup, "chrome", false, "https://example.com/a b", spec("", 0)));
  EXPECT_EQ(argsOf("google-chrome-stable"), std::vector<std::string>{"https://example.com/a b"});
  EXPECT_FALSE(std::filesystem::exists(data)) << "no profile folder for a plain launch";
}

TEST_F(Launch, Failures) {
  EXPECT_EQ(LaunchBrowser(setup, "firefox", false, "", spec("all", 40000)).Message(),
            "không tìm thấy trình duyệt firefox trên máy");

  // An executable file whose interpreter is missing cannot be started.
  std::ofstream(bin / "microsoft-edge") << "#!/nonexistent/interpreter\n";
  std::filesystem::permissions(bin / "microsoft-edge", std::filesystem::perms(0755));
  util::Error err = LaunchBrowser(setup, "edge", false, "", spec("all", 40000));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("không mở được edge: ")) << err;
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Code(), std::error_code(ENOENT, std::generic_category()));

  // The profile folder cannot be created under a file: that error, unchanged.
  fake("google-chrome");
  std::ofstream(dir.path() / "blocker") << "x";
  // blocker is a plain file, so a data folder under it cannot be created. The launch returns that
  // mkdir error before starting the browser, and so no args file is ever written.
  const LaunchSetup blocked{dir.path() / "blocker" / "data", setup.TracePage};
  err = LaunchBrowser(blocked, "chrome", true, "", spec("all", 40000));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("mkdir ")) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "google-chrome.args"));
}

}  // namespace
}  // namespace dovrelinth::browser
