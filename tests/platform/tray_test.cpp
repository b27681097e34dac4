/*
 * Checks the tray's pure parts and its startup: the menu built from callbacks, command ids
 * dispatched to callbacks on another thread, click kinds mapped to actions, and the tooltip cut to
 * 127 UTF-16 units. The last test shows that a failed tray start still leaves show requests from
 * NotifyExistingInstance reaching OnShow.
 */
#include "platform/tray.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/instance.h"
#include "proc_helpers.h"
#include "test_env.h"

namespace dovrelinth::platform {
namespace {

TEST(TrayMenu, ItemsFollowTheActiveState) {
  struct Case {
    const char* what;
    std::function<bool()> active;
    const char* toggle;
  } cases[] = {
      {"active", [] { return true; }, "Tắt 1.1.1.1"},
      {"inactive", [] { return false; }, "Bật 1.1.1.1"},
      {"no IsActive", nullptr, "Bật 1.1.1.1"},
  };
  // A null IsActive gives the same toggle text as an inactive state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrayCallbacks cb;
    cb.IsActive = c.active;
    auto items = BuildTrayMenu(cb);
    // The layout is fixed: default item 1001, toggle 1002, a separator, then 1003.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].Id, 1001);
    EXPECT_EQ(items[0].Text, "Mở Orvantix Dovrelinth");
    EXPECT_TRUE(items[0].IsDefault);
    EXPECT_EQ(items[1].Id, 1002);
    EXPECT_EQ(items[1].Text, c.toggle);
    EXPECT_FALSE(items[1].IsDefault);
    EXPECT_TRUE(items[2].IsSeparator);
    EXPECT_EQ(items[3].Id, 1003);
    EXPECT_EQ(items[3].Text, "Thoát hoàn toàn");
  }
}

TEST(TrayMenu, CommandsRunTheirCallbackInATaskOfTheirOwn) {
  std::promise<std::pair<std::string, std::thread::id>> ran;
  auto record = [&](std::string what) {
    return [&, what] { ran.set_value({what, std::this_thread::get_id()}); };
  };
  // The fields are positional: the three recorders answer ids 1001, 1002 and 1003 below, and the
  // last field stays null.
  TrayCallbacks cb{record("show"), record("toggle"), record("quit"), nullptr};
  for (auto [id, what] : {std::pair{1001, "show"}, {1002, "toggle"}, {1003, "quit"}}) {
    SCOPED_TRACE(what);
    // A promise can be set only once, so each round gets a fresh one; the recorders see it because
    // they capture ran by reference.
    ran = {};
    auto f = ran.get_future();
    ASSERT_TRUE(RunTrayCommand(id, cb));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [got, thread] = f.get();
    EXPECT_EQ(got, what);
    // The callback must not run on the caller's thread.
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  // Dismissed menu, unknown ids and absent callbacks run nothing.
  EXPECT_FALSE(RunTrayCommand(0, cb));
  EXPECT_FALSE(RunTrayCommand(1004, cb));
  EXPECT_FALSE(RunTrayCommand(1002, TrayCallbacks{}));
}

TEST(TrayMenu, Clicks) {
  EXPECT_EQ(ActionForClick(TrayClick::LeftUp), TrayClickAction::Show);
  EXPECT_EQ(ActionForClick(TrayClick::LeftDoubleClick), TrayClickAction::Show);
  EXPECT_EQ(ActionForClick(TrayClick::RightUp), TrayClickAction::OpenMenu);
  EXPECT_EQ(ActionForClick(TrayClick::Other), TrayClickAction::None);
}

TEST(TrayTooltip, CutTo127Units) {
  const std::string s127(127, 'a');
  // Units are UTF-16 code units; 127 ASCII characters fit exactly.
  EXPECT_EQ(TrayTooltipUnits(s127).size(), 127u);
  EXPECT_EQ(TrayTooltipText(s127), s127);
  EXPECT_EQ(TrayTooltipText(s127 + "b"), s127) << "128 units lose the last one";

  // "·" and "đ" are one unit each; the emoji is two.
  const std::string base = kTrayBaseTooltip;
  EXPECT_EQ(TrayTooltipUnits(base).size(), 29u);
  EXPECT_EQ(TrayTooltipText(base + " đang bật"), base + " đang bật");
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string s126(126, 'a');
  // 126 + 2 = 128 units; cutting at 127 leaves the emoji's high surrogate alone.
  EXPECT_EQ(TrayTooltipUnits(s126 + emoji).size(), 127u) << "the cut may split a pair";
  EXPECT_EQ(TrayTooltipText(s126 + emoji), s126) << "UTF-8 drops the split pair";
  // 125 + 2 = 127, so the emoji fits whole.
  EXPECT_EQ(TrayTooltipText(std::string(125, 'a') + emoji), std::string(125, 'a') + emoji);

  // An embedded NUL makes the whole text empty.
  EXPECT_EQ(TrayTooltipUnits(std::string("a\0b", 3)), u"");
  // The invalid byte 0xFF becomes the replacement character U+FFFD.
  EXPECT_EQ(TrayTooltipText("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

// No desktop here: the tray cannot start, but OnShow still answers a later
// start's request.
TEST(SystemTray, FailsWithoutANotificationAreaYetAnswersShowRequests) {
  testsupport::TempDir run;
  testing::ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().string());
  // Holding the lock lets NotifyExistingInstance reach this process's show handler.
  auto lock = AcquireSingleInstanceMutex("Local\\DvTrayTest");
  ASSERT_TRUE(lock.Acquired) << lock.Err;

  std::promise<void> shown;
  TrayCallbacks cb;
  cb.OnShow = [&] { shown.set_value(); };
  auto tray = StartSystemTray(kTrayBaseTooltip, cb);
  ASSERT_FALSE(tray.ok());
  EXPECT_FALSE(tray.error().Message().empty());

  NotifyExistingInstance();
  EXPECT_EQ(shown.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Clears the show-request handler before shown and cb leave scope.
  SetShowRequestHandler({});
}

}  // namespace
}  // namespace dovrelinth::platform
