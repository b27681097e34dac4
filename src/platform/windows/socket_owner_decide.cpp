/*
 * Decides who owns the client end of an accepted connection from a snapshot of TCP rows. The
 * client's row is the one whose local end is the client address and port and whose remote end is
 * our server address and port, found by an exact four-field linear match. No row gives unknown,
 * our own pid gives same user, pid 0 defers to the mirrored row, and any other pid is settled by
 * comparing its user SID with ours.
 */
#include "platform/windows/socket_owner_windows.h"

namespace dovrelinth::platform {

namespace {

const TcpOwnerRow* FindRow(const std::vector<TcpOwnerRow>& rows, std::uint32_t localAddr,
                           std::uint16_t localPort, std::uint32_t remoteAddr,
                           std::uint16_t remotePort) {
  for (const TcpOwnerRow& r : rows)
    if (r.localAddr == localAddr && r.localPort == localPort && r.remoteAddr == remoteAddr &&
        r.remotePort == remotePort)
      return &r;
  return nullptr;
}

}  // namespace

PeerOwner DecidePeerOwner(const std::vector<TcpOwnerRow>& rows, const AcceptedConn& conn,
                          std::uint32_t selfPid, const std::string& selfSid,
                          const std::function<std::string(std::uint32_t pid)>& userOf) {
  const TcpOwnerRow* client =
      FindRow(rows, conn.clientAddr, conn.clientPort, conn.serverAddr, conn.serverPort);
  if (!client) return PeerOwner::kUnknown;
  if (client->pid == selfPid) return PeerOwner::kSameUser;
  if (client->pid == 0) {
    const TcpOwnerRow* ours =
        FindRow(rows, conn.serverAddr, conn.serverPort, conn.clientAddr, conn.clientPort);
    return ours && ours->pid == 0 ? PeerOwner::kSameUser : PeerOwner::kUnknown;
  }
  const std::string sid = userOf(client->pid);
  if (sid.empty()) return PeerOwner::kUnknown;
  // An empty selfSid never matches, so every readable peer then counts as another user's.
  return sid == selfSid && !selfSid.empty() ? PeerOwner::kSameUser : PeerOwner::kOtherUser;
}

}  // namespace dovrelinth::platform
