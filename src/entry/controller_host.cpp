/*
 * Forwards each web-UI call to the shared Controller and turns its snapshots into JSON with
 * app::ToJSON, so the web layer sees only JSON and errors. Settings bodies are decoded before they
 * are forwarded.
 */
#include "entry/controller_host.h"

namespace dovrelinth::entry {

using webui::OpResult;

namespace {
// Pairs the JSON form of the snapshot with the operation's error, which is passed on unchanged.
OpResult Wrap(const app::OpResult& r) { return {app::ToJSON(r.snapshot), r.err}; }
}  // namespace

util::Json ControllerHost::GetSnapshot() { return app::ToJSON(c_->GetSnapshot()); }
std::string ControllerHost::GetLogsText() { return c_->GetLogsText(); }
OpResult ControllerHost::InstallWarp() { return Wrap(c_->InstallWarp()); }
OpResult ControllerHost::Enable() { return Wrap(c_->Enable()); }
OpResult ControllerHost::Disable() { return Wrap(c_->Disable()); }
OpResult ControllerHost::ResetRecovery() { return Wrap(c_->ResetRecovery()); }
OpResult ControllerHost::RunDiagnostics() { return Wrap(c_->RunDiagnostics()); }

OpResult ControllerHost::UpdateSettings(const util::Json& body) {
  auto in = app::DecodeSettingsInput(body);
  // A body that fails to decode never reaches the Controller: the reply holds an empty JSON value
  // and the decode error, tagged kBadSettings.
  if (!in) return {util::Json(), in.error().WithKind(webui::kBadSettings)};
  return Wrap(c_->UpdateSettings(*in));
}

util::Error ControllerHost::OpenBrowser(const std::string& target, bool isolated) {
  return c_->OpenBrowser(target, isolated);
}
util::Error ControllerHost::OpenOrvantix() { return c_->OpenOrvantix(); }
OpResult ControllerHost::CheckForUpdate() { return Wrap(c_->CheckForUpdate()); }
OpResult ControllerHost::ApplyUpdate() { return Wrap(c_->ApplyUpdate()); }
util::Error ControllerHost::OpenUpdatePage() { return c_->OpenUpdatePage(); }

void ControllerHost::SetEventSink(std::function<void(const std::string&, const util::Json&)> sink) {
  c_->SetEventSink(std::move(sink));
}
void ControllerHost::SetWebQuit(std::function<void()> quit) { c_->SetWebQuit(std::move(quit)); }
void ControllerHost::SetWebOpen(std::function<void()> open) { c_->SetWebOpen(std::move(open)); }
// The stop token is ignored, and the Controller receives nullptr instead, here and in Shutdown.
void ControllerHost::StartupWebMode(std::stop_token, const std::string& url) {
  c_->StartupWebMode(nullptr, url);
}
void ControllerHost::Shutdown(std::stop_token) { c_->Shutdown(nullptr); }

}  // namespace dovrelinth::entry
