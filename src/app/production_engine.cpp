// The production Controller with the embedded engine.
#include "app/controller.h"
#include "app/production.h"
#include "config/store.h"
#include "warp/cf_api.h"
#include "warp/embedded.h"

namespace dovrelinth::app {

namespace {

std::shared_ptr<Controller> NewControllerWithEngineOn(runtime::Runtime* rt,
                                                      std::shared_ptr<DesktopShell> shell) {
  auto log = std::make_shared<logging::RingLogger>(logging::kDefaultCapacity);
  // The engine writes to the log; the Controller keeps the log alive longer.
  auto engine = std::make_shared<warp::EmbeddedEngine>(
      log.get(), config::DefaultDataDir() / warp::kWarpAccountFileName, config::EffectivePort, rt);
  return NewControllerOver(std::move(log), std::move(engine), std::move(shell), rt);
}

}  // namespace

std::shared_ptr<Controller> NewController(std::shared_ptr<DesktopShell> shell) {
  return NewControllerWithEngineOn(nullptr, std::move(shell));
}

std::shared_ptr<Controller> NewController(runtime::Runtime& rt,
                                          std::shared_ptr<DesktopShell> shell) {
  return NewControllerWithEngineOn(&rt, std::move(shell));
}

}  // namespace dovrelinth::app
