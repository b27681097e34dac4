#pragma once
// Starting other programs: directly (never through a shell), every argument
// passed as one argument.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrelinth::platform {

// Process-wide settings, made once at the start of the program: a write to a
// pipe or connection whose reader has gone (the terminal that started the
// program was closed, a browser hung up) is an error of that write, never
// the end of the program.
void PrepareProcess();

// Starts exe with args and returns once it runs; nobody waits for it, and it
// leaves nothing behind when it ends. An executable that cannot be started is
// an error.
util::Error StartDetached(const std::string& exe, const std::vector<std::string>& args);

// Starts exe with args and waits until it ends; gives its exit code.
util::Result<int> RunAndWait(const std::string& exe, const std::vector<std::string>& args);

// The full path of an executable file named name in the folders of the
// program search path; empty when there is none.
std::string FindInPath(std::string_view name);

// True for an existing regular file the user may execute.
bool IsExecutableFile(const std::string& path);

// Where the browser of the given kind ("edge" or "chrome") is installed: the
// full path of an existing executable file, or empty.
std::string FindBrowserExecutable(std::string_view kind);

}  // namespace dovrelinth::platform
