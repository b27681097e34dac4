// Stopping the program with a signal while routing is on, in the simulated
// WARP service: with clean-up on exit (the default) everything routing
// changed is restored; without it, routing stays for the next start to find.
#include <signal.h>

#include <gtest/gtest.h>

#include "program_box.h"
#include "program_runner.h"
#include "warp_sim.h"

namespace dovrelinth::testsupport {
namespace {

namespace fs = std::filesystem;
using util::Json;

// What routing changes on the machine: the browsers' policy folders (as
// root the program routes through them), compared without regard to member
// order.
nlohmann::json Read(const e2e::ProgramBox& box) { return nlohmann::json(box.ReadPolicies()); }

class StopWhileActiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sim_.Start();
    if (why.empty()) why = box_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  e2e::WarpSim sim_;
  e2e::ProgramBox box_;
};

TEST_F(StopWhileActiveTest, SignalEndsTheProgramWithOrWithoutCleanUp) {
  struct Case {
    int sig;
    bool cleanupOnExit;
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.sig << " cleanup " << c.cleanupOnExit);
    const fs::path root = box_.Root(fmt::format("run-{}-{}", c.sig, c.cleanupOnExit));
    // An administrator's own policy, which must stay.
    box_.WritePolicies({{"/etc/opt/edge/policies/managed",
                         {{"corp-" + std::to_string(c.sig) + ".json",
                           {{"HomepageLocation", "https://corp.example/"}}}}}});
    const nlohmann::json originals = Read(box_);

    ProgramRunner p({.exe = DV_PROGRAM, .root = root, .env = {{"SSL_CERT_FILE", sim_.CAFile()}}});
    const std::string url = p.WaitBaseURL();
    ASSERT_FALSE(url.empty()) << p.Stderr();
    WebClient ui(url);
    if (!c.cleanupOnExit) {
      Json settings = ui.Get("/api/snapshot").json.value()["settings"];
      settings["cleanup_on_exit"] = false;
      const HttpReply set = ui.Post("/api/settings", settings);
      ASSERT_EQ(set.status, 200) << set.body << set.error;
    }
    const HttpReply on = ui.Post("/api/enable");
    ASSERT_EQ(on.status, 200) << on.body << on.error << "\n" << p.Stderr() << "\n" << sim_.Debug();
    ASSERT_EQ(on.json.value()["active"], true) << on.body;
    const nlohmann::json routed = Read(box_);
    ASSERT_NE(routed, originals);

    p.Signal(c.sig);
    EXPECT_EQ(p.WaitExit(), 0) << p.Stderr();
    const Json state = e2e::ReadJSONFile(ProgramRunner::DataDirFor(root) / "state.json");
    if (c.cleanupOnExit) {
      EXPECT_EQ(Read(box_), originals);
      EXPECT_EQ(state["active"], false) << state.dump();
      EXPECT_EQ(state["applied_port"], 0) << state.dump();
    } else {
      EXPECT_EQ(Read(box_), routed);
      EXPECT_EQ(state["active"], true) << state.dump();
    }
  }
}

}  // namespace
}  // namespace dovrelinth::testsupport
