// A whole update of a running program, started from its web UI as a user
// would: a newer build served over HTTPS from loopback replaces the
// executable, and the new process starts in the same mode.
#include <gtest/gtest.h>

#include "harness.h"
#include "program_runner.h"
#include "self_update.h"
#include "test_server.h"

namespace dovrelinth::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(UpdateProcessTest, InstallsANewerBuildAndRestartsInWebMode) {
  const std::string why = e2e::EnterPrivateNetns();
  if (!why.empty()) GTEST_SKIP() << why;

  TempDir tmp;
  SandboxedProgram program(tmp.path() / "sandbox", DV_PROGRAM);
  const fs::path& exe = program.Exe();

  // The release: the next build, its manifest, over HTTPS with a test CA.
  const fs::path served = tmp.path() / "dovrelinth-next";
  fs::copy_file(DV_NEXT_PROGRAM, served);
  const std::string release = FileBytes(served);
  ASSERT_FALSE(release.empty());
  TestCA ca(tmp.path());
  ScriptedServer srv(tmp.path(), util::Json::object(), &ca);
  srv.SetRoutes({{"/dovrelinth-latest.json",
                  {{"body", util::Json{{"version", DV_NEXT_VERSION},
                                       {"url", srv.url("/files/dovrelinth-next")},
                                       {"sha256", Sha256Hex(release)},
                                       {"notes", "next"}}
                                .dump()}}},
                 {"/files/dovrelinth-next", {{"body_file", served.string()}}}});

  ProgramRunner old(program.UpdatingFrom(ca, srv.url("/dovrelinth-latest.json")));
  const std::string oldURL = old.WaitBaseURL();
  ASSERT_FALSE(oldURL.empty()) << old.Stderr();
  WebClient ui(oldURL);
  ASSERT_EQ(ui.Get("/api/snapshot").json.value().value("version", ""), DOVRELINTH_VERSION);
  auto events = ui.Subscribe();
  ASSERT_TRUE(events->WaitConnected());

  // The user presses "update": the check runs first, then the download.
  const HttpReply applied = ui.Post("/api/update/apply");
  ASSERT_EQ(applied.status, 200) << applied.body << applied.error;
  const auto downloading = events->WaitFor("state:updated", [](const util::Json& snap) {
    return snap["update"].value("updating", false) && snap["update"].value("progress", 0) == 100;
  });
  EXPECT_TRUE(downloading.has_value());
  EXPECT_EQ(old.WaitExit(), 0) << old.Stderr();

  // The new process took over the same standard output, the same data
  // folder and the single-instance lock.
  const std::string newURL = old.WaitBaseURL(1);
  ASSERT_FALSE(newURL.empty()) << old.Stdout();
  EXPECT_NE(newURL, oldURL);
  WebClient next(newURL);
  const HttpReply snap = next.Get("/api/snapshot");
  ASSERT_EQ(snap.status, 200);
  EXPECT_EQ(snap.json.value().value("version", ""), DV_NEXT_VERSION);
  EXPECT_EQ(FileBytes(exe), release);

  const std::string log = old.StartupLog();
  EXPECT_NE(log.find("] Start v" DV_NEXT_VERSION " | "), std::string::npos) << log;
  EXPECT_NE(log.find("| Args=[" + exe.string() + " --web]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("forceWeb=true\n"), std::string::npos) << log;
  // Started with "--web" alone, it opens its app window (a stand-in here).
  bool window = false;
  for (int i = 0; i < 1500 && !window; ++i) {
    for (const auto& l : old.Opened())
      window = window || l.rfind("microsoft-edge --app=" + newURL + "?app=1 ", 0) == 0;
    if (!window) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(window) << ::testing::PrintToString(old.Opened());

  // The parked old executable is removed by the new process's start.
  const fs::path parked = exe.string() + ".old";
  for (int i = 0; i < 1500 && fs::exists(parked); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(parked));
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));

  EXPECT_EQ(next.Post("/api/shutdown").status, 200);
  EXPECT_TRUE(WaitNoneRunning(exe, 30s));
}

}  // namespace
}  // namespace dovrelinth::testsupport
