// The process-wide answer to "show yourself" requests from a later start.
#include <mutex>
#include <thread>

#include "platform/instance.h"
#include "platform/show_request.h"

namespace dovrelinth::platform {
namespace {

std::mutex g_mu;
std::function<void()> g_on_show;

}  // namespace

void SetShowRequestHandler(std::function<void()> on_show) {
  std::lock_guard lock(g_mu);
  g_on_show = std::move(on_show);
}

void DispatchShowRequest() {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_on_show;
  }
  if (fn) RunInTask(std::move(fn));
}

void RunInTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace dovrelinth::platform
