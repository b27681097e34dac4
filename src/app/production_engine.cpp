// The production Controller with the embedded engine.
#include "app/controller.h"

#ifdef DV_HAVE_EMBEDDED_ENGINE
#include "warp/cf_api.h"
#include "warp/embedded.h"
#endif

namespace dovrelinth::app {

namespace {

#ifndef DV_HAVE_EMBEDDED_ENGINE
// A build without the user-space network stack has no tunnel to offer.
class MissingEngine : public warp::Engine {
 public:
  util::Result<warp::Status> Connect(const util::Context&, int) override { return Missing(); }
  util::Result<warp::InstallInfo> Detect(const util::Context&) override { return warp::InstallInfo{}; }
  util::Error DisableTrayAutostart() override { return {}; }
  util::Error Disconnect(const util::Context&) override { return {}; }
  util::Result<warp::Settings> EnsureProxyMode(const util::Context&, int) override { return Missing(); }
  util::Result<warp::Settings> GetSettings(const util::Context&) override { return Missing(); }
  util::Result<warp::Status> GetStatus(const util::Context&) override {
    return warp::Status{false, "Disconnected", "WarpProxy", 40000, false, ""};
  }
  util::Error Install(const util::Context&, warp::ProgressFunc) override { return Missing(); }

 private:
  static util::Error Missing() { return util::Error::New("bản dựng này không có lõi WireGuard"); }
};
#endif

}  // namespace

std::shared_ptr<Controller> NewController(std::shared_ptr<DesktopShell> shell) {
  auto log = std::make_shared<logging::RingLogger>(logging::kDefaultCapacity);
#ifdef DV_HAVE_EMBEDDED_ENGINE
  // The engine writes to the log; the Controller keeps the log alive longer.
  auto engine = std::make_shared<warp::EmbeddedEngine>(log.get(), warp::DefaultWarpAccountPath());
#else
  auto engine = std::make_shared<MissingEngine>();
#endif
  return NewControllerOver(std::move(log), std::move(engine), std::move(shell));
}

}  // namespace dovrelinth::app
