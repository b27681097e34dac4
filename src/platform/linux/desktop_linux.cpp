// The desktop services on Linux: no WebView2 (the program runs its web
// host), dialogs through zenity when a display exists, URLs through
// xdg-open.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/url_check.h"
#include "util/format.h"

namespace dovrelinth::platform {
namespace {

// An empty value counts as unset, so a variable exported as empty does not count.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool hasDisplay() { return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"); }

// Starts xdg-open from the search path, detached, with the URL as its only argument, and returns
// without waiting for the browser.
util::Error openWithDefaultHandler(const std::string& url) {
  const std::string opener = FindInPath("xdg-open");
  if (opener.empty()) return util::Error::New("xdg-open: executable file not found in $PATH");
  return StartDetached(opener, {url});
}

// Returns the value of the PRETTY_NAME line. It is empty when the file is unreadable or has no
// such line.
std::string osReleaseName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    // Strips one matching pair of quotes only: "A B" becomes A B, while a lone or mismatched quote
    // is kept.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

WebView2Runtime IsWebView2Installed() { return {}; }

std::string HasLegacyWebView2RegKey() { return {}; }

bool ShouldDisableWebViewGPU() {
  if (envSet("SSH_CONNECTION") || envSet("SSH_CLIENT") || envSet("SSH_TTY")) return true;
  return !hasDisplay();
}

void ShowMessageBox(const std::string& title, const std::string& text, bool is_error) {
  // A NUL stops everything here, so such a message reaches neither stderr nor a dialog.
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return;
  // Written to stderr first, so the text is kept even when no dialog follows; the call blocks only
  // while zenity runs.
  const std::string line = title + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!hasDisplay()) return;
  const std::string zenity = FindInPath("zenity");
  if (zenity.empty()) return;
  // --no-markup: the text is shown as written, never read as markup.
  (void)RunAndWait(zenity, {is_error ? "--error" : "--info", "--no-markup", "--title=" + title,
                            "--text=" + text});
}

util::Error OpenLocalURL(const std::string& url) {
  // The form returned by the check, not the raw argument, is what gets opened.
  auto checked = CheckLocalURL(url);
  if (!checked) return checked.error();
  return openWithDefaultHandler(*checked);
}

util::Error OpenHTTPSURL(const std::string& url) {
  auto checked = CheckHTTPSURL(url);
  if (!checked) return checked.error();
  return openWithDefaultHandler(*checked);
}

// For example, "Name, Linux 6.1" from os-release plus uname; either part may be missing, and
// "Linux" is used when both are.
std::string WindowsVersionString() {
  std::string out = osReleaseName();
  utsname u{};
  if (::uname(&u) == 0) {
    if (!out.empty()) out += ", ";
    out += std::string(u.sysname) + " " + u.release;
  }
  return out.empty() ? "Linux" : out;
}

}  // namespace dovrelinth::platform
