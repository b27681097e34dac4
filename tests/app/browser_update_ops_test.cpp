/*
 * Tests the Controller's browser launching, page opening and update install, using a fake launcher
 * that records each call as one text line and a fake update service that records each download and
 * swap step. Each test sets the fakes' fields, calls Build to get the Controller, then compares
 * the recorded lines with the expected sequence. A full install runs a check that finds a release,
 * a download staged beside the executable, a swap, a call to the release callback, and then a
 * restart that starts the executable and exits with code 0. The restart arrives on another thread,
 * so tests poll for it. The concurrency tests hold a fake call open with promises so they can
 * watch a second request, or a shutdown, arrive while an install is running.
 */
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace dovrelinth::app::testing {
namespace {

using ::testing::ElementsAre;

// Every call is appended under mu as one line, so tests can check the order with ElementsAre. The
// lock is needed because a restart appends from another thread while the test polls Calls. Only
// LaunchBrowser can fail, through launchErr.
class FakeLauncher : public Launcher {
 public:
  // The line holds the kind the Controller chose, the isolated flag as a word, the URL and the
  // spec's WarpPort. In the first test this shows that "Chrome" and "" both arrive as edge, and
  // that port 41000 is passed through.
  util::Error LaunchBrowser(const browser::BrowserKind& kind, bool isolated, const std::string& url,
                            const browser::RoutingSpec& spec) override {
    std::lock_guard l(mu);
    calls.push_back("launch " + kind + " " + (isolated ? "isolated" : "plain") + " " + url + " " +
                    std::to_string(spec.WarpPort));
    // The line is recorded first, so a failed launch still appears in Calls.
    return launchErr;
  }
  util::Error OpenHTTPSURL(const std::string& url) override {
    std::lock_guard l(mu);
    calls.push_back("open " + url);
    return {};
  }
  util::Error StartProcess(const std::string& exe, const std::vector<std::string>& args) override {
    std::lock_guard l(mu);
    std::string line = "start " + exe;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    return {};
  }
  void ExitProcess(int code) override {
    std::lock_guard l(mu);
    calls.push_back("exit " + std::to_string(code));
  }
  // Returns a copy, so the caller can read it while other threads keep appending.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  // Empty by default, so every launch succeeds until a test sets it.
  util::Error launchErr;
};

// An update service whose release can be downloaded and swapped in.
class Releases : public fakes::Updates {
 public:
  // Keeps the base fake's answer. Only when that answer reports an update does it fill in the
  // download URL, a 64-character digest and the notes page, which OpenUpdatePage and ApplyUpdate
  // then use.
  std::pair<updater::Status, util::Error> Check(std::stop_token ctx, const std::string& current,
                                                const std::string& url) override {
    auto r = fakes::Updates::Check(ctx, current, url);
    if (r.first.Available) {
      r.first.DownloadURL = "https://updates.example/dovrelinth-1.4.0";
      r.first.SHA256 = std::string(64, 'a');
      r.first.PageURL = "https://updates.example/notes";
    }
    return r;
  }
  util::Result<std::filesystem::path> DownloadAndStage(std::stop_token ctx,
                                                       const std::filesystem::path& exe,
                                                       const updater::ProgressFunc& progress,
                                                       const updater::Manifest& m) override {
    // Runs before the lock, so a test can block here, for example waiting on ctx, without holding
    // mu_. An error from it returns before any step is recorded, which is why a cancelled download
    // leaves Steps empty.
    if (onDownload)
      if (util::Error err = onDownload(ctx)) return err;
    std::lock_guard l(mu_);
    steps.push_back("download " + m.Version + " " + m.URL);
    // The step is recorded before the injected error, so a failed download still shows as
    // attempted.
    if (downloadErr) return downloadErr;
    progress(0, "Đang tải v1.4.0...");
    progress(100, "Đã xác minh SHA-256 bản v1.4.0");
    // The staged path is the executable path plus .new. For example, /opt/dovrelinth/dovrelinth
    // becomes /opt/dovrelinth/dovrelinth.new, and the swap step then records that path.
    return std::filesystem::path(exe.string() + ".new");
  }
  util::Result<std::filesystem::path> SwapBinary(const std::filesystem::path& exe,
                                                 const std::filesystem::path& staged) override {
    std::lock_guard l(mu_);
    steps.push_back("swap " + staged.string());
    if (swapErr) return swapErr;
    // On success, the old binary's path is the executable path plus .old.
    return std::filesystem::path(exe.string() + ".old");
  }
  std::vector<std::string> Steps() {
    std::lock_guard l(mu_);
    return steps;
  }
  std::vector<std::string> steps;
  util::Error downloadErr, swapErr;
  // Runs before each download; an error fails it (set before use).
  std::function<util::Error(std::stop_token)> onDownload;
};

// Process facts whose executable path is looked up slowly the first time.
class SlowExePath : public fakes::Process {
 public:
  // The first call signals entered and then blocks until release becomes ready; later calls return
  // at once. calls++ is an atomic post-increment, so only one caller sees 0 and blocks, even when
  // two threads ask at the same moment.
  std::filesystem::path ExecutablePath() override {
    if (calls++ == 0) {
      entered.set_value();
      release.wait();
    }
    return fakes::Process::ExecutablePath();
  }
  std::atomic<int> calls{0};
  std::promise<void> entered;
  // Must be assigned before the Controller first asks for the path, because waiting on an empty
  // shared_future is undefined.
  std::shared_future<void> release;
};

class BrowserUpdateOps : public Harness {
 protected:
  // Each test may still replace these before its Build, which hands them to the Controller. fake
  // and releases keep typed handles to the same objects.
  void SetUp() override {
    Harness::SetUp();
    fake = std::make_shared<FakeLauncher>();
    launcher = fake;
    releases = std::make_shared<Releases>();
    updates = releases;
  }
  std::shared_ptr<FakeLauncher> fake;
  std::shared_ptr<Releases> releases;
};

TEST_F(BrowserUpdateOps, OpenBrowserPicksTheKindAndThePort) {
  config::State st;
  st.ProxyPort = 41000;
  SaveState(st);
  Build();
  EXPECT_FALSE(c->OpenBrowser("chrome", true));
  EXPECT_FALSE(c->OpenBrowser("Chrome", false));
  EXPECT_FALSE(c->OpenBrowser("", false));
  // The page the diagnostics fetch.
  const std::string trace = "https://www.cloudflare.com/cdn-cgi/trace";
  // All three requests reach the launcher with the stored ProxyPort of 41000 and the diagnostics
  // page as the URL.
  EXPECT_THAT(fake->Calls(), ElementsAre("launch chrome isolated " + trace + " 41000",
                                         "launch edge plain " + trace + " 41000",
                                         "launch edge plain " + trace + " 41000"));
  EXPECT_TRUE(Logged("ok browser Đã mở chrome (isolated=true)"));
  EXPECT_TRUE(Logged("ok browser Đã mở edge (isolated=false)"));

  // With launchErr set, OpenBrowser returns the launcher's error unchanged and logs it under
  // browser.
  fake->launchErr = util::Error::New("không tìm thấy trình duyệt edge trên máy");
  EXPECT_EQ(c->OpenBrowser("edge", false).Message(), "không tìm thấy trình duyệt edge trên máy");
  EXPECT_TRUE(Logged("error browser không tìm thấy trình duyệt edge trên máy"));
}

TEST_F(BrowserUpdateOps, PagesOpenTheBestKnownAddress) {
  Build();
  // Before any check, both page openers fall back to the home URL. After a check that found a
  // release, OpenUpdatePage opens that release's notes page instead.
  EXPECT_FALSE(c->OpenUpdatePage());
  EXPECT_FALSE(c->OpenOrvantix());
  releases->available = true;
  ASSERT_FALSE(c->CheckForUpdate().err);
  EXPECT_FALSE(c->OpenUpdatePage());
  const std::string home = c->GetSnapshot().HomeURL;
  EXPECT_THAT(fake->Calls(),
              ElementsAre("open " + home, "open " + home, "open https://updates.example/notes"));
  EXPECT_TRUE(Logged("info app Mở trang chủ: " + home));
}

TEST_F(BrowserUpdateOps, ApplyChecksFirstAndStopsWhenUpToDate) {
  Build();
  // With no update available, ApplyUpdate runs exactly one check and then stops, with no download,
  // no swap and no launcher call.
  OpResult r = c->ApplyUpdate();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(releases->checks.load(), 1);
  EXPECT_TRUE(releases->Steps().empty());
  EXPECT_TRUE(fake->Calls().empty());
}

TEST_F(BrowserUpdateOps, ApplySwitchesRoutingOffSwapsAndRestartsInWebMode) {
  Build();
  bool quit = false;
  c->SetWebQuit([&] { quit = true; });
  int released = 0;
  c->SetReleaseMutex([&] { released++; });
  // Web mode is what makes the restart start the executable with --web.
  c->StartupWebMode(nullptr, "http://127.0.0.1:1/");
  ASSERT_FALSE(c->Enable().err);
  releases->available = true;

  OpResult r = c->ApplyUpdate();
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_FALSE(r.snapshot.Settings.Active) << "routing switched off before the swap";
  EXPECT_THAT(releases->Steps(),
              ElementsAre("download 1.4.0 https://updates.example/dovrelinth-1.4.0",
                          "swap /opt/dovrelinth/dovrelinth.new"));
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(Logged("ok update Đã cập nhật lên v1.4.0 — đang khởi động lại ứng dụng..."));
  // The restart comes on another thread after ApplyUpdate returns. The loop polls up to 200 times
  // at 20 ms, about 4 s, for the exit line.
  for (int i = 0; i < 200 && fake->Calls().back() != "exit 0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(fake->Calls(), ElementsAre("start /opt/dovrelinth/dovrelinth --web", "exit 0"));
  EXPECT_TRUE(quit);
  EXPECT_TRUE(SavedState().Active == false);
}

TEST_F(BrowserUpdateOps, FailedDownloadOrSwapKeepsTheRunningVersion) {
  Build();
  releases->available = true;
  // First a download failure, then a swap failure. Each one leaves Updating false, returns and
  // logs the error, and neither restarts the program.
  releases->downloadErr = util::Error::New("sai mã kiểm tra SHA-256");
  OpResult r = c->ApplyUpdate();
  EXPECT_EQ(r.err.Message(), "sai mã kiểm tra SHA-256");
  EXPECT_FALSE(r.snapshot.Update.Updating);
  EXPECT_EQ(r.snapshot.Update.Error, "sai mã kiểm tra SHA-256");
  EXPECT_TRUE(Logged("error update sai mã kiểm tra SHA-256"));

  releases->downloadErr = {};
  releases->swapErr = util::Error::New("không thể di chuyển bản cũ sang .old: busy");
  OpResult s = c->ApplyUpdate();
  EXPECT_EQ(s.err.Message(), "không thể di chuyển bản cũ sang .old: busy");
  EXPECT_FALSE(s.snapshot.Update.Updating);
  EXPECT_TRUE(fake->Calls().empty()) << "no restart";
}

// Two installs asked for at once: the second is refused at once, and only
// one download uses the staged file.
TEST_F(BrowserUpdateOps, SecondApplyWhileOneRunsIsRefused) {
  // The first ApplyUpdate blocks inside its first executable-path lookup. This gives the test a
  // window in which that install is known to be running.
  auto slow = std::make_shared<SlowExePath>();
  std::promise<void> release;
  slow->release = release.get_future().share();
  process = slow;
  Build();
  releases->available = true;
  ASSERT_FALSE(c->CheckForUpdate().err);
  auto first = std::async(std::launch::async, [&] { return c->ApplyUpdate(); });
  // If an assertion ends the test early, this releases the blocked lookup so the async task can
  // finish and first's destructor does not hang. The ready check keeps the promise from being set
  // twice.
  AtExit unblock{[&] {
    if (slow->release.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      release.set_value();
  }};
  // Once entered is set, the first install is under way, so the second call is refused at once
  // with the downloading message.
  slow->entered.get_future().wait();
  OpResult second = c->ApplyUpdate();
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Message(), "đang tải bản cập nhật");
  release.set_value();
  ASSERT_FALSE(first.get().err);
  EXPECT_THAT(releases->Steps(),
              ElementsAre("download 1.4.0 https://updates.example/dovrelinth-1.4.0",
                          "swap /opt/dovrelinth/dovrelinth.new"));
  // Waits for the first install's restart before teardown. An empty list is checked first because
  // the restart comes later than the swap.
  for (int i = 0; i < 200 && (fake->Calls().empty() || fake->Calls().back() != "exit 0"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Quitting while an update downloads cancels the download; nothing is
// swapped and nothing restarted.
TEST_F(BrowserUpdateOps, ShutdownCancelsAnInstallInFlight) {
  Build();
  releases->available = true;
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  // The download blocks until the stop token fires or 5 s pass, records whether it fired, and
  // returns the stop error. As a result, no download step is recorded.
  releases->onDownload = [&](std::stop_token ctx) {
    entered.set_value();
    cancelled = fakes::WaitStop(ctx, std::chrono::seconds(5));
    return fakes::StopErr(ctx);
  };
  auto apply = std::async(std::launch::async, [&] { return c->ApplyUpdate(); });
  entered.get_future().wait();
  // Shutdown must stop the running install's token. The 20 s bound turns a shutdown that fails to
  // do so into a failure rather than a hang.
  c->Shutdown(nullptr);
  ASSERT_EQ(apply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(apply.get().err);
  EXPECT_TRUE(releases->Steps().empty());
  EXPECT_TRUE(fake->Calls().empty()) << "no restart";
}

}  // namespace
}  // namespace dovrelinth::app::testing
