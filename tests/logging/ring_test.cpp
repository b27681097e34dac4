/*
 * Tests RingLogger, a log that keeps only the newest entries up to its capacity. Messages are
 * formatted from "{}" placeholders and trimmed, each entry gets a level, a module and an HH:MM:SS
 * time, and the log can be rendered as plain text or turned into JSON. A listener set on the log
 * sees every entry and is called without the log's lock held, so it can read and write the log
 * itself. The last test checks that these rules hold while several threads write at once.
 */
#include "logging/ring.h"

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "util/json.h"

namespace l = dovrelinth::logging;
namespace u = dovrelinth::util;

TEST(Ring, KeepsTheLastCapacityEntries) {
  l::RingLogger log;
  // 201 entries into the default capacity of 200 drop exactly one, the oldest: "entry 1".
  for (int i = 1; i <= 201; ++i) log.Info("app", "entry {}", i);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().Message, "entry 2");
  EXPECT_EQ(entries.back().Message, "entry 201");
}

TEST(Ring, MessageForms) {
  l::RingLogger log;
  log.Info("app", "100% {done}");  // no values: kept as it is
  // Surrounding spaces and the newline are trimmed, leaving "padded".
  log.Warn("safety", "  padded \n");
  log.Error("warp", "{} and {}", "a", 2);
  log.Ok("diag", "ok");
  auto e = log.Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Message, "100% {done}");
  EXPECT_EQ(e[0].Level, "info");
  EXPECT_EQ(e[0].Module, "app");
  EXPECT_EQ(e[1].Message, "padded");
  EXPECT_EQ(e[1].Level, "warn");
  EXPECT_EQ(e[2].Message, "a and 2");
  EXPECT_EQ(e[2].Level, "error");
  EXPECT_EQ(e[3].Level, "ok");
  EXPECT_TRUE(std::regex_match(e[0].Time, std::regex(R"(\d\d:\d\d:\d\d)"))) << e[0].Time;
}

TEST(Ring, PlainTextAndJSON) {
  l::RingLogger log;
  EXPECT_EQ(log.FormatPlainText(), "");
  u::Json empty = u::Json::array();
  for (const auto& e : log.Entries()) empty.push_back(l::ToJSON(e));
  EXPECT_EQ(u::DumpJSON(empty), "[]");

  log.Warn("safety", "route moved");
  auto e = log.Entries().at(0);
  EXPECT_EQ(log.FormatPlainText(), "[" + e.Time + "] [WARN] [safety] route moved\n");
  EXPECT_EQ(
      u::DumpJSON(l::ToJSON(e)),
      R"({"time":")" + e.Time + R"(","level":"warn","module":"safety","message":"route moved"})");
}

TEST(Ring, ListenerRunsOutsideTheLock) {
  l::RingLogger log;
  std::vector<std::string> seen;
  log.SetListener([&](const l::Entry& e) {
    seen.push_back(e.Message);
    // Reading and writing the log from the listener must not deadlock.
    EXPECT_FALSE(log.Entries().empty());
    // Logging from inside the listener must reach the listener again ("second"), which works only
    // if no lock is held while the listener runs.
    if (e.Message == "first") log.Info("app", "second");
  });
  log.Info("app", "first");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  // A null listener removes it: "third" is stored, but nobody sees it.
  log.SetListener(nullptr);
  log.Info("app", "third");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(log.Entries().size(), 3u);
}

TEST(Ring, ConcurrentWritersStayBounded) {
  l::RingLogger log(50);
  std::atomic<int> calls{0};
  log.SetListener([&](const l::Entry&) { calls++; });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) log.Info("app", "x {}", i);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(log.Entries().size(), 50u);
  // 4 threads × 500 writes = 2000 listener calls, although only the last 50 entries are kept.
  EXPECT_EQ(calls.load(), 2000);
}
