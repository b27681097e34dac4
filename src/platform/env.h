#pragma once
// Process facts that the rest of the program reads as UTF-8 text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dovrelinth::platform {

// The value of the environment variable name as UTF-8; nullopt when unset.
// (The narrow getenv of some systems goes through a legacy code page and
// mangles names of user folders outside it.)
std::optional<std::string> GetEnv(const char* name);

// The program's arguments as UTF-8, argv[0] first. Where the system keeps
// the command line as UTF-16, it is read from there rather than from argv.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Sets the address options of a listening socket of ours before its bind:
// the port is ours alone (no other socket may bind it while we listen), and
// a restarted listener can take it again while connections of the previous
// one linger. socket is the native handle.
base::Error PrepareListenerSocket(std::uintptr_t socket);

// Asks the system to hand a listening socket's new connections over only
// once their first data has arrived, for protocols whose client speaks
// first: one wake-up per new connection instead of two, and a client that
// connects and says nothing costs the program nothing. Where the system
// has no such option this does nothing; a failure is not fatal either.
void AcceptOnFirstData(std::uintptr_t socket);

// Gives memory that the C heap holds free back to the system. The heap
// keeps what was freed for reuse, so a burst of frees (many connections
// that held buffered data closing at once) would otherwise leave the
// process as large as it was at its peak. Takes a few milliseconds.
void ReleaseFreeMemory();

}  // namespace dovrelinth::platform
