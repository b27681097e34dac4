/*
 * Checks starting programs without a shell and without waiting, running one and collecting its
 * exit code, searching PATH, and locating browser executables. Fake tools are shell scripts from
 * WriteRecorder whose record file appears only once complete and shows the arguments and input the
 * child got. The browser search takes a root folder, so install locations can be faked under a
 * temporary folder.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/linux/browser_find.h"
#include "proc_helpers.h"
#include "test_env.h"

namespace dovrelinth::platform {
namespace {

using testing::ScopedEnv;
using testing::WaitForLines;
using testing::WriteRecorder;
using testsupport::TempDir;

TEST(StartDetached, PassesEachArgumentWholeAndLeavesNoZombie) {
  TempDir dir;
  const auto exe = dir.path() / "fake tool";
  WriteRecorder(exe, dir.path() / "args.txt");
  // Spaces, an empty string, quotes and shell syntax: each must arrive as one unchanged line, and
  // a pwned file would mean a shell evaluated the arguments.
  const std::vector<std::string> args = {"--flag=a b", "", "$(touch pwned)", "'\"", "; ls"};
  // This process's input holds a line; the child must not see it.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "secret\n", 7), 7);
  // The child's stdin is swapped for the pipe only around the call; had the child read it, the
  // record would gain a stdin:secret line and no longer equal args.
  const int saved = ::dup(0);
  ::dup2(p[0], 0);
  util::Error err = StartDetached(exe.string(), args);
  ::dup2(saved, 0);
  for (int fd : {saved, p[0], p[1]}) ::close(fd);
  ASSERT_FALSE(err) << err;
  auto lines = WaitForLines(dir.path() / "args.txt");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, args);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  // The child ends right after writing; the reaper collects it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reaping happens asynchronously, so the zombie count is polled until it is zero or the deadline
  // passes.
  while (testing::ZombieChildren() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::ZombieChildren(), 0);
}

TEST(StartDetached, MissingOrNonExecutableFileIsAnError) {
  TempDir dir;
  util::Error err = StartDetached((dir.path() / "none").string(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), std::error_code(ENOENT, std::generic_category()));
  std::ofstream(dir.path() / "plain") << "x";
  // A file without the execute bit also fails, though its error code is not pinned.
  EXPECT_TRUE(StartDetached((dir.path() / "plain").string(), {}));
}

TEST(RunAndWait, GivesTheExitCode) {
  TempDir dir;
  WriteRecorder(dir.path() / "t", dir.path() / "r.txt", 3);
  auto rc = RunAndWait((dir.path() / "t").string(), {"x"});
  ASSERT_TRUE(rc.ok()) << rc.error();
  // The recorder exits with 3, and r.txt shows it really ran.
  EXPECT_EQ(*rc, 3);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "r.txt"));
}

TEST(FindInPath, AbsoluteFoldersAndExecutableFilesOnly) {
  TempDir a, b;
  std::ofstream(a.path() / "tool") << "not executable";
  WriteRecorder(b.path() / "tool", b.path() / "x");
  std::filesystem::create_directory(a.path() / "dir-tool");
  {
    // The relative entry and the empty one between the colons are skipped; a's tool lacks the
    // execute bit, so b's is the answer.
    ScopedEnv path("PATH", "relative:" + a.path().string() + "::" + b.path().string());
    EXPECT_EQ(FindInPath("tool"), (b.path() / "tool").string());
    EXPECT_EQ(FindInPath("dir-tool"), "");
    EXPECT_EQ(FindInPath("missing"), "");
    // A name holding a slash is not searched for.
    EXPECT_EQ(FindInPath("../tool"), "");
  }
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(FindInPath("tool"), "");
}

TEST(FindBrowserExecutable, SearchPathThenInstallFolders) {
  TempDir bin, root;
  ScopedEnv path("PATH", bin.path().string());
  auto make = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    WriteRecorder(p, p.string() + ".rec");
  };
  using linux_impl::FindBrowserExecutableIn;
  const std::string r = root.path().string();

  // With nothing under root and an empty PATH folder, both kinds give an empty string.
  EXPECT_EQ(FindBrowserExecutableIn("edge", r), "");
  EXPECT_EQ(FindBrowserExecutableIn("chrome", r), "");

  make(root.path() / "opt/microsoft/msedge/msedge");
  make(root.path() / "usr/lib/chromium/chromium");
  EXPECT_EQ(FindBrowserExecutableIn("edge", r), r + "/opt/microsoft/msedge/msedge");
  EXPECT_EQ(FindBrowserExecutableIn("chrome", r), r + "/usr/lib/chromium/chromium");

  make(root.path() / "opt/google/chrome/chrome");
  // Once present, the Google Chrome folder wins over the Chromium one.
  EXPECT_EQ(FindBrowserExecutableIn("chrome", r), r + "/opt/google/chrome/chrome");

  // The search path comes first, in the order of the names.
  make(bin.path() / "chromium");
  EXPECT_EQ(FindBrowserExecutableIn("chrome", r), (bin.path() / "chromium").string());
  make(bin.path() / "google-chrome-stable");
  // Anything in PATH beats every install folder; among PATH names google-chrome-stable beats
  // chromium and microsoft-edge beats microsoft-edge-stable.
  EXPECT_EQ(FindBrowserExecutableIn("chrome", r), (bin.path() / "google-chrome-stable").string());
  make(bin.path() / "microsoft-edge-stable");
  EXPECT_EQ(FindBrowserExecutableIn("edge", r), (bin.path() / "microsoft-edge-stable").string());
  make(bin.path() / "microsoft-edge");
  EXPECT_EQ(FindBrowserExecutableIn("edge", r), (bin.path() / "microsoft-edge").string());

  // Only the two known kinds are looked for.
  make(bin.path() / "firefox");
  EXPECT_EQ(FindBrowserExecutableIn("firefox", r), "");
  // Kind names are matched with case.
  EXPECT_EQ(FindBrowserExecutableIn("Edge", r), "");
}

}  // namespace
}  // namespace dovrelinth::platform
