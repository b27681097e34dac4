/*
 * Implements the WebHost interface over a shared app::Controller, so webui::Run can drive
 * start-up, operations and shutdown without depending on the controller's type.
 */
#pragma once
// The Controller as the web host drives it.
#include <memory>

#include "app/controller.h"
#include "webui/launcher.h"

namespace dovrelinth::webui {

class ControllerHost : public WebHost {
 public:
  // Shared ownership keeps the controller alive for as long as this host exists.
  explicit ControllerHost(std::shared_ptr<app::Controller> ctrl) : c_(std::move(ctrl)) {}

  util::Json GetSnapshot() override;
  std::string GetLogsText() override;
  OpResult InstallWarp() override;
  OpResult Enable() override;
  OpResult Disable() override;
  OpResult ResetRecovery() override;
  OpResult RunDiagnostics() override;
  OpResult UpdateSettings(const util::Json& body) override;
  util::Error OpenBrowser(const std::string& target, bool isolated) override;
  util::Error OpenOrvantix() override;
  OpResult CheckForUpdate() override;
  OpResult ApplyUpdate() override;
  util::Error OpenUpdatePage() override;
  void SetEventSink(std::function<void(const std::string&, const util::Json&)> sink) override;
  void SetWebQuit(std::function<void()> quit) override;
  // Run installs the open callback before StartupWebMode, so it is in place before anything can
  // ask for a window.
  void SetWebOpen(std::function<void()> open) override;
  void StartupWebMode(const util::Context& ctx, const std::string& url) override;
  void Shutdown(const util::Context& ctx) override;

 private:
  std::shared_ptr<app::Controller> c_;
};

}  // namespace dovrelinth::webui
