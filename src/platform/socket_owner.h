#pragma once
// Who opened the other end of a loopback connection. On a server that
// hosts Remote Desktop sessions every user shares 127.0.0.1, so a service
// meant for one user must ask the system which user is knocking.
#include <cstdint>

#include "util/error.h"

namespace dovrelinth::platform {

// Whether the process at the far end of an accepted TCP connection over
// loopback runs as the same OS user as this process. socket is the
// accepted socket's native handle. An error when the system cannot tell.
util::Result<bool> PeerIsSameUser(std::uintptr_t socket);

}  // namespace dovrelinth::platform
