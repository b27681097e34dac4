#pragma once
// The owner of a loopback peer on Windows, in two parts: the system's
// tables (the extended TCP table, process tokens), and the decision over
// them, which takes plain rows so that it can be tried on recorded tables.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dovrelinth::platform {

// One row of the extended TCP table: addresses in network byte order as the
// system gives them, ports in host order, the owning process id.
struct TcpOwnerRow {
  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddr = 0;
  std::uint16_t remotePort = 0;
  std::uint32_t pid = 0;
};

// An accepted connection as our socket sees it.
struct AcceptedConn {
  std::uint32_t serverAddr = 0;
  std::uint16_t serverPort = 0;
  std::uint32_t clientAddr = 0;
  std::uint16_t clientPort = 0;
};

enum class PeerOwner {
  kSameUser,
  kOtherUser,
  kUnknown,  // no row for the client's end, or its process cannot be read
};

// Who owns the client's end of conn. selfPid/selfSid: this process and its
// user's SID (as text); userOf gives a process's user SID, "" when its token
// cannot be read (another user's process, for one).
//
// A client row attributed to process 0 is never a live client on Windows
// (only sockets without a process are listed so). It counts as ours only
// when our own end of the same connection is listed under process 0 too:
// then the table names no owners of loopback connections at all (Wine does
// this) and there is nothing to tell users apart by.
PeerOwner DecidePeerOwner(const std::vector<TcpOwnerRow>& rows, const AcceptedConn& conn,
                          std::uint32_t selfPid, const std::string& selfSid,
                          const std::function<std::string(std::uint32_t pid)>& userOf);

}  // namespace dovrelinth::platform
