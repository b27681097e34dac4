// Here a shutdown or the end of a session reaches the process as SIGTERM,
// which the caller already listens for: nothing more to watch.
#include "platform/end_notice.h"

namespace dovrelinth::platform {
namespace {

class NoEndWatch final : public EndWatch {
 public:
  void Finished() override {}
};

}  // namespace

std::unique_ptr<EndWatch> WatchSessionEnd(std::function<void()>) {
  return std::make_unique<NoEndWatch>();
}

}  // namespace dovrelinth::platform
