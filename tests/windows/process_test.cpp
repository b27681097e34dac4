/*
 * Tests the Windows process helpers: a command line built from arguments must split back unchanged
 * under the system's own parser, a program run to completion reports its exit code, and a
 * browser's executable is found through App Paths entries and then install folders. The discovery
 * fixture points a registry backend at a temporary HKCU key and feeds the lookup environment
 * variables from its own map. Each test places small files in a temporary folder, so only the
 * paths it creates exist.
 */
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/win_util.h"
#include "win_test_util.h"

namespace dovrelinth::platform {
namespace {

namespace fs = std::filesystem;

// The system's own parser reads each argument back unchanged.
TEST(WindowsProcess, CommandLineQuotingRoundTrips) {
  // Each entry needs different handling: spaces and non-ASCII text, an empty argument that must
  // still count as one, embedded quotes, a trailing backslash, backslashes directly before a
  // quote, and a tab.
  const std::vector<std::string> args = {
      "--user-data-dir=C:\\Users\\An "
      "Nguyễn\\AppData\\Local\\Orvantix\\1111-orvantix\\edge-1111-profile",
      "--no-first-run",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      "",
      "say \"hi\"",
      "C:\\trailing slash\\",
      "a\\\\\"b",
      "tab\there",
      "https://example.com/cdn-cgi/trace",
  };
  // The program path has spaces and parentheses, so the program name must be quoted as well.
  const std::string exe = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string line = BuildCommandLine(exe, args);
  int argc = 0;
  // CommandLineToArgvW takes UTF-16, so the line is converted first; argv[0] is the program
  // itself.
  LPWSTR* argv = ::CommandLineToArgvW(win::Utf16(line)->c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  // One extra entry for the program; an empty argument that got lost or a quote that split an
  // argument changes this count, and the line is printed on failure.
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1) << line;
  EXPECT_EQ(win::Utf8(argv[0]), exe);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(win::Utf8(argv[i + 1]), args[i]) << line;
  ::LocalFree(argv);
  // An argument with nothing that needs quoting comes back unchanged.
  EXPECT_EQ(QuoteWindowsArg("--no-first-run"), "--no-first-run");  // plain stays plain
}

TEST(WindowsProcess, RunAndWaitGivesTheExitCodeAndMissingProgramsFail) {
  // cmd exits with the status given to its exit command, so RunAndWait must report 7.
  auto code = RunAndWait("C:\\windows\\system32\\cmd.exe", {"/c", "exit 7"});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  // StartDetached gives back an error for a program that does not exist.
  EXPECT_TRUE(StartDetached("C:\\no\\such\\program.exe", {"x"}));
}

class BrowserDiscovery : public ::testing::Test {
 protected:
  TempRegKey key;
  TempDir dir;
  // Both the machine and the user scope go to HKEY_CURRENT_USER below the temporary key, so "HKLM"
  // entries need no elevation.
  WindowsRegBackend reg{HKEY_CURRENT_USER, HKEY_CURRENT_USER, key.path};
  std::map<std::string, std::string> env;

  std::string find(std::string_view kind) {
    // A name missing from env reads as an empty string, which the lookup treats as an unset
    // variable.
    return findBrowserExeWith(kind, reg, [this](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  }
  // Creates folder\rel and gives its full path.
  std::string place(const std::string& folder, const std::string& rel) {
    const fs::path p = dir.path / folder / rel;
    fs::create_directories(p.parent_path());
    // Writes a small file so the path exists as a regular file.
    std::ofstream(p) << "MZ";
    return p.string();
  }
  static constexpr const char* kEdgeAppPaths =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
};

TEST_F(BrowserDiscovery, AppPathsInTheUsersHiveAlone) {
  const std::string exe = place("custom", "msedge.exe");
  // The empty value name is the key's default value; the user-scope entry alone is enough.
  ASSERT_FALSE(reg.SetString("HKCU", kEdgeAppPaths, "", exe));
  EXPECT_EQ(find("edge"), exe);
}

TEST_F(BrowserDiscovery, AppPathsToMissingOrQuotedFilesFallThroughToFolders) {
  const std::string x86 = place("pf86", "Microsoft\\Edge\\Application\\msedge.exe");
  const std::string native = place("pf", "Microsoft\\Edge\\Application\\msedge.exe");
  env["ProgramFiles(x86)"] = (dir.path / "pf86").string();
  env["ProgramFiles"] = (dir.path / "pf").string();
  // The machine entry names a file that was never created, and the user entry is wrapped in
  // quotes; neither is used, so the search falls through to the folders.
  ASSERT_FALSE(reg.SetString("HKLM", kEdgeAppPaths, "", (dir.path / "gone.exe").string()));
  ASSERT_FALSE(reg.SetString("HKCU", kEdgeAppPaths, "", "\"" + native + "\""));
  EXPECT_EQ(find("edge"), x86);  // Edge: the 32-bit folder first
}

TEST_F(BrowserDiscovery, FolderOrderPerBrowserAndUnsetVariablesSkipped) {
  const std::string x86 = place("pf86", "Google\\Chrome\\Application\\chrome.exe");
  const std::string native = place("pf", "Google\\Chrome\\Application\\chrome.exe");
  const std::string local = place("local", "Google\\Chrome\\Application\\chrome.exe");
  env["ProgramFiles(x86)"] = (dir.path / "pf86").string();
  env["ProgramFiles"] = (dir.path / "pf").string();
  // Chrome checks the native folder first; once ProgramFiles is removed, the x86 copy is the first
  // one found.
  EXPECT_EQ(find("chrome"), native);  // Chrome: the native folder first
  env.erase("ProgramFiles");
  EXPECT_EQ(find("chrome"), x86);
  env.erase("ProgramFiles(x86)");
  EXPECT_EQ(find("chrome"), "");  // LOCALAPPDATA unset: only that candidate skipped
  env["LOCALAPPDATA"] = (dir.path / "local").string();
  EXPECT_EQ(find("chrome"), local);
  EXPECT_EQ(find("firefox"), "");
}

}  // namespace
}  // namespace dovrelinth::platform
