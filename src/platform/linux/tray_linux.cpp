// No notification-area backend is built on Linux (the servers this runs on
// have no desktop), so starting the tray always fails and the program runs
// without one. Show requests from a later start still reach OnShow.
#include "platform/instance.h"
#include "platform/tray.h"

namespace dovrelinth::platform {

util::Result<std::unique_ptr<SystemTray>> StartSystemTray(const std::string& /*tooltip*/,
                                                          TrayCallbacks cb) {
  if (cb.OnShow) SetShowRequestHandler(cb.OnShow);
  return util::Error::New("system tray unavailable: no notification area on this desktop");
}

}  // namespace dovrelinth::platform
