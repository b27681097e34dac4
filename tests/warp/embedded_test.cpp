#include "warp/embedded.h"

#include <gtest/gtest.h>

#include "logging/ring.h"

namespace dovrelinth::warp {
namespace {

const auto bg = util::Context::Background();

TEST(EmbeddedEngine, FixedAnswersOfAnAlwaysPresentEngine) {
  logging::RingLogger log;
  EmbeddedEngine e(&log, "/nonexistent/warp-account.json");

  auto st = e.GetStatus(bg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, (Status{false, "Disconnected", "WarpProxy", 40000, false, ""}));

  auto info = e.Detect(bg);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, (InstallInfo{true, "built-in", "Built-in WG", true}));

  std::vector<InstallProgress> seen;
  EXPECT_FALSE(e.Install(bg, [&](const InstallProgress& p) { seen.push_back(p); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (InstallProgress{"done", 100, "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"}));
  EXPECT_FALSE(e.Install(bg, nullptr));

  EXPECT_FALSE(e.DisableTrayAutostart());
  for (auto [in, want] :
       {std::pair{1025, 1025}, {65535, 65535}, {80, 40000}, {0, 40000}, {70000, 40000}}) {
    auto s = e.EnsureProxyMode(bg, in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, (Settings{"WarpProxy", want, ""})) << in;
    EXPECT_TRUE(s->IsProxyOnly());
  }
  EXPECT_EQ(*e.GetSettings(bg), (Settings{"WarpProxy", 40000, ""}));

  // Nothing to close, twice.
  EXPECT_FALSE(e.Disconnect(bg));
  EXPECT_FALSE(e.Disconnect(bg));
  e.SetPACScript("function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  EXPECT_EQ(*e.GetStatus(bg), *st);
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
}  // namespace dovrelinth::warp
