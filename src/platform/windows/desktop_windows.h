#pragma once
// The decisions of the desktop utilities with their inputs made explicit.
#include <string>

#include "platform/registry.h"

namespace dovrelinth::platform {

// The WebView2 runtime's update-client keys, in the order they are read.
inline constexpr const char* kWebView2ClientKeys[3][2] = {
    {"HKLM",
     "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
     "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"HKLM", "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"HKCU", "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
};

// The first "pv" of those keys that reads, is not empty and is not
// "0.0.0.0" (left by an uninstall); empty when none.
std::string legacyWebView2Version(RegBackend& reg);

// Remote sessions, systems before Windows 10 and builds before 20348 run the
// web view without GPU.
bool shouldDisableGPU(bool remote_session, unsigned major, unsigned build);

struct NtVersion {
  unsigned Major = 0, Minor = 0, Build = 0;  // Build: low 16 bits
};
// The true version from RtlGetNtVersionNumbers (not subject to the
// compatibility shims of GetVersionEx).
NtVersion ntVersion();

}  // namespace dovrelinth::platform
