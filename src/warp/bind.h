#pragma once
// The UDP transport of the WARP tunnel: the service expects the device's
// three reserved bytes in bytes 1..3 of every WireGuard message (which the
// protocol keeps zero), so they are stamped into outgoing messages and
// cleared from incoming ones before the device sees them.
#include <memory>

#include "warp/cf_api.h"
#include "wireguard/conn.h"

namespace dovrelinth::warp {

// One IPv4 socket, one datagram per call, no source tracking.
std::unique_ptr<wireguard::Bind> NewWarpUDPBind(ReservedBytes reserved);

}  // namespace dovrelinth::warp
