#pragma once
// The Controller as web mode drives it: the bridge between the web UI and
// the application, kept here so that the web UI knows nothing of the app.
#include <memory>

#include "app/controller.h"
#include "webui/launcher.h"

namespace dovrelinth::entry {

class ControllerHost : public webui::WebHost {
 public:
  explicit ControllerHost(std::shared_ptr<app::Controller> ctrl) : c_(std::move(ctrl)) {}

  util::Json GetSnapshot() override;
  std::string GetLogsText() override;
  webui::OpResult InstallWarp() override;
  webui::OpResult Enable() override;
  webui::OpResult Disable() override;
  webui::OpResult ResetRecovery() override;
  webui::OpResult RunDiagnostics() override;
  webui::OpResult UpdateSettings(const util::Json& body) override;
  util::Error OpenBrowser(const std::string& target, bool isolated) override;
  util::Error OpenOrvantix() override;
  webui::OpResult CheckForUpdate() override;
  webui::OpResult ApplyUpdate() override;
  util::Error OpenUpdatePage() override;
  void SetEventSink(std::function<void(const std::string&, const util::Json&)> sink) override;
  void SetWebQuit(std::function<void()> quit) override;
  void SetWebOpen(std::function<void()> open) override;
  void StartupWebMode(std::stop_token stop, const std::string& url) override;
  void Shutdown(std::stop_token stop) override;

 private:
  std::shared_ptr<app::Controller> c_;
};

}  // namespace dovrelinth::entry
