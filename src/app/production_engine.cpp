// The production Controller with the embedded engine.
#include "app/controller.h"
#include "config/store.h"
#include "warp/cf_api.h"
#include "warp/embedded.h"

namespace dovrelinth::app {

std::shared_ptr<Controller> NewController(std::shared_ptr<DesktopShell> shell) {
  auto log = std::make_shared<logging::RingLogger>(logging::kDefaultCapacity);
  // The engine writes to the log; the Controller keeps the log alive longer.
  auto engine = std::make_shared<warp::EmbeddedEngine>(
      log.get(), config::DefaultDataDir() / warp::kWarpAccountFileName);
  return NewControllerOver(std::move(log), std::move(engine), std::move(shell));
}

}  // namespace dovrelinth::app
