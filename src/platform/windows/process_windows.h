#pragma once
// Process start and browser discovery on Windows, with the pieces tests
// look at directly.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace dovrelinth::platform {

// One argument as the C runtime's command-line parser (CommandLineToArgvW)
// reads it back unchanged: quoted when empty or containing blanks or
// quotes, with backslashes doubled where they precede a quote.
std::string QuoteWindowsArg(std::string_view arg);
// The whole command line: the executable, then every argument.
std::string BuildCommandLine(const std::string& exe, const std::vector<std::string>& args);

// Browser discovery with its sources made explicit: the App Paths default
// values through reg (scopes "HKLM" then "HKCU"), the folder candidates
// through getenv.
std::string findBrowserExeWith(std::string_view kind, RegBackend& reg,
                               const std::function<std::string(const char*)>& getenv);

}  // namespace dovrelinth::platform
