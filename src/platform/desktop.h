#pragma once
// Small desktop services for the entry, the Controller and the web-mode
// launcher. No state; any task may call them.
#include <string>

#include "util/error.h"

namespace dovrelinth::platform {

struct WebView2Runtime {
  std::string Version;  // trimmed; empty when not installed
  bool Installed = false;
};

// Whether the WebView2 runtime is installed, with its version.
WebView2Runtime IsWebView2Installed();

// The runtime version left in the update client's keys; empty when none.
std::string HasLegacyWebView2RegKey();

// True when the web view should run without GPU acceleration (remote
// sessions, systems whose GPU path is unreliable, no display).
bool ShouldDisableWebViewGPU();

// Shows title and text to the user; blocks until the user has seen it where
// a dialog is shown. Texts containing a NUL are not shown.
void ShowMessageBox(const std::string& title, const std::string& text, bool is_error);

// Opens an http URL on 127.0.0.1/localhost in the user's default handler
// (checked as CheckLocalURL does).
util::Error OpenLocalURL(const std::string& url);

// Opens an https URL in the user's default handler (checked as
// CheckHTTPSURL does).
util::Error OpenHTTPSURL(const std::string& url);

// The operating system's name and version on one line, for the logs.
std::string WindowsVersionString();

}  // namespace dovrelinth::platform
