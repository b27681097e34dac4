// A switch-off (Disable, the route guard's emergency stop, quitting) wins
// over a switch-on that is still under way, whenever it arrives, and the
// shut-down cancels whatever else is running.
#include <future>
#include <stop_token>
#include <thread>

#include "harness.h"
#include "runtime/runtime.h"

namespace dovrelinth::app::testing {
namespace {

using namespace std::chrono_literals;

class SwitchOff : public Harness {
 protected:
  // One runtime for the Controllers of the whole test, as the program hands
  // its one in: each of the many steps need not start and stop its own.
  void SetUp() override {
    Harness::SetUp();
    hostRuntime = &rt;
  }
  runtime::Runtime rt;

  void Fresh(bool edge, bool chrome) {
    journal = std::make_shared<fakes::Journal>();
    reg = std::make_shared<fakes::Registry>(journal);
    sys = std::make_shared<fakes::SysProxy>(journal);
    engine = std::make_shared<fakes::Engine>();
    route->Set(fakes::Route::Ethernet());
    events.Clear();
    config::State s;
    s.EnableEdge = edge;
    s.EnableChrome = chrome;
    SaveState(s);
    UserMachine();
  }
  // The machine and the state file as before the switch-on.
  void ExpectPutBack(bool backend) {
    EXPECT_FALSE(engine->Connected());
    EXPECT_EQ(reg->All(), initialReg);
    if (backend) {
      EXPECT_EQ(sys->Current(), kCorpWinINet);
    }
    auto saved = SavedState();
    EXPECT_FALSE(saved.Active);
    EXPECT_EQ(saved.AppliedPort, 0);
    EXPECT_FALSE(saved.WinINetBackup);
    EXPECT_FALSE(saved.EdgeBackup);
    EXPECT_FALSE(saved.ChromeBackup);
    EXPECT_FALSE(c->GetSnapshot().Busy);
  }
};

// The switch-on is held right after each single change it makes to the
// machine (system proxy, Edge and Chrome policy values, state file) while a
// switch-off arrives; whatever the switch-on applied is undone and none of
// its later changes happens.
TEST_F(SwitchOff, WinsAtEveryChangeOfASwitchOn) {
  struct Config {
    const char* name;
    bool edge, chrome, backend;
  };
  const Config configs[] = {
      {"edge, system proxy", true, false, true},
      {"both, system proxy", true, true, true},
      {"both, policies only", true, true, false},
  };
  enum Kind { kDisable, kGuard, kShutdown };
  const std::pair<Kind, const char*> kinds[] = {
      {kDisable, "Disable"}, {kGuard, "guard stop"}, {kShutdown, "shutdown"}};
  journalSaves = true;

  for (const Config& cfg : configs) {
    // How many changes a full switch-on makes.
    Fresh(cfg.edge, cfg.chrome);
    Build(cfg.backend);
    ASSERT_FALSE(c->Enable().err);
    const std::size_t total = journal->Lines().size();
    ASSERT_GT(total, 2u);
    c.reset();

    for (const auto& [kind, kindName] : kinds) {
      for (std::size_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(std::string(cfg.name) + ", " + kindName + " after change " +
                     std::to_string(n));
        Fresh(cfg.edge, cfg.chrome);
        Build(cfg.backend);
        // The switch-on's context, as the engine is handed it.
        std::promise<std::stop_token> context;
        engine->onConnect = [&](std::stop_token ctx) {
          context.set_value(ctx);
          return util::Error();
        };
        journal->BlockAt(n);
        auto enable = std::async(std::launch::async, [&] { return c->Enable(); });
        AtExit unblock{[&] { journal->Release(); }};
        ASSERT_TRUE(journal->WaitBlocked());
        const bool duringSave = journal->Lines()[n - 1] == "save";
        std::promise<void> ended;
        std::stop_callback onEnd(context.get_future().get(), [&] { ended.set_value(); });
        if (kind == kGuard) route->Set(fakes::Route::Ethernet("10.0.0.1"));
        auto off = std::async(std::launch::async, [&, kind = kind] {
          switch (kind) {
            case kDisable:
              (void)c->Disable();
              break;
            case kGuard:
              c->verifyRouteSafety();
              break;
            case kShutdown:
              c->Shutdown(nullptr);
              break;
          }
        });
        AtExit unblockToo{[&] { journal->Release(); }};
        // The switch-off has begun once it has ended the switch-on's context,
        // the first thing each one does; only then does the switch-on go on.
        // The guard reads its baseline under the Controller's lock, which a
        // state save holds: it begins its stop only after that save, and the
        // switch-on may legitimately have finished first.
        const bool begunDuringChange = kind != kGuard || !duringSave;
        if (begunDuringChange) {
          ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready)
              << "the switch-off has not begun";
        }
        journal->Release();
        ASSERT_EQ(off.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(enable.wait_for(20s), std::future_status::ready);
        OpResult e = enable.get();
        if (begunDuringChange) {
          EXPECT_TRUE(e.err) << "a switch-on overtaken by a switch-off does not report success";
        }
        ExpectPutBack(cfg.backend);
        c.reset();
      }
    }
  }
}

// A switch-off that finishes while the switch-on is still checking its
// result: busy stays until both are done, the switch-on reports that it was
// overtaken and leaves nothing behind.
TEST_F(SwitchOff, BusyUntilBothHaveFinished) {
  Fresh(true, false);
  Build();
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  std::atomic<int> reports{0};
  diag->onReport = [&](std::stop_token) {
    if (reports++ == 0) {
      entered.set_value();
      releaseF.wait();
    }
  };
  auto enable = std::async(std::launch::async, [&] { return c->Enable(); });
  AtExit unblock{[&] {
    if (releaseF.wait_for(0s) != std::future_status::ready) release.set_value();
  }};
  entered.get_future().wait();
  OpResult d = c->Disable();
  EXPECT_FALSE(d.err);
  EXPECT_TRUE(d.snapshot.Busy) << "the switch-on has not finished yet";
  EXPECT_TRUE(c->GetSnapshot().Busy);
  EXPECT_EQ(c->Enable().err.Message(), "đang xử lý tác vụ khác");
  release.set_value();
  OpResult e = enable.get();
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err.Message(), "đã dừng bật 1.1.1.1 vì có lệnh tắt trong lúc kết nối");
  EXPECT_FALSE(e.snapshot.Busy);
  ExpectPutBack(true);
}

// Quitting cancels the operations in flight, so that its own clean-up runs
// at once; nothing is switched on after it.
TEST_F(SwitchOff, ShutdownCancelsOperationsInFlight) {
  using Wait = std::function<void(std::stop_token)>;
  struct Op {
    const char* name;
    std::function<void(Wait)> hook;
    std::function<void(Controller&)> run;
  };
  const Op ops[] = {
      {"enable",
       [this](Wait wait) {
         engine->onConnect = [wait](std::stop_token ctx) {
           wait(ctx);
           return util::Error();  // connects anyway
         };
       },
       [](Controller& c) { (void)c.Enable(); }},
      {"diagnostics", [this](Wait wait) { diag->onReport = wait; },
       [](Controller& c) { (void)c.RunDiagnostics(); }},
      {"update check",
       [this](Wait wait) {
         updates->onCheck = [wait](std::stop_token ctx) {
           wait(ctx);
           return fakes::StopErr(ctx);
         };
       },
       [](Controller& c) { (void)c.CheckForUpdate(); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    Fresh(true, false);
    Build();
    std::promise<void> entered;
    std::atomic<bool> once{false}, cancelled{false};
    op.hook([&](std::stop_token ctx) {
      if (once.exchange(true)) return;
      entered.set_value();
      cancelled = fakes::WaitStop(ctx, 5s);
    });
    auto running = std::async(std::launch::async, [&] { op.run(*c); });
    entered.get_future().wait();
    c->Shutdown(nullptr);
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(cancelled) << "the operation's context ends with the shut-down";
    // Nothing was switched on, then or afterwards.
    OpResult late = c->Enable();
    EXPECT_TRUE(late.err);
    EXPECT_FALSE(engine->Connected());
    EXPECT_EQ(sys->Current(), kCorpWinINet);
    EXPECT_EQ(reg->All(), initialReg);
    EXPECT_FALSE(SavedState().Active);
    c.reset();
  }
}

}  // namespace
}  // namespace dovrelinth::app::testing
