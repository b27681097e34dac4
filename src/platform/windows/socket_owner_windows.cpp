// The owner of a loopback peer on Windows: the extended TCP table names the
// process that owns the client's end, and that process's token names its
// user.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/socket_owner.h"
#include "platform/windows/socket_owner_windows.h"
#include "platform/windows/win_util.h"

namespace dovrelinth::platform {

namespace {

// Closes the handle when it leaves scope; a null handle is left alone.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h) CloseHandle(h);
  }
};

// The user SID of a process as text; "" when its token cannot be read.
std::string ProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
  HandleCloser closeToken{token};
  DWORD size = 0;
  // This first call only learns the needed size and fails by design, so its result is ignored; a
  // size still 0 means the token could not be read.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return "";
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return "";
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return "";
  std::string sid = win::Utf8(text);
  // The text was allocated by ConvertSidToStringSidW and is freed once copied into UTF-8.
  LocalFree(text);
  return sid;
}

std::string UserOfPid(std::uint32_t pid) {
  // A process that cannot be opened, whether gone or denied, yields "", which DecidePeerOwner
  // turns into unknown.
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return "";
  HandleCloser closeProcess{p};
  return ProcessUserSid(p);
}

util::Result<std::vector<TcpOwnerRow>> TcpTable() {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the two calls.
  for (int i = 0; i < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++i) {
    // The first pass sizes the buffer to the bare table header; each ERROR_INSUFFICIENT_BUFFER
    // leaves the needed size in size and the next pass grows to it, five calls at most.
    buf.resize(size ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
    size = static_cast<DWORD>(buf.size());
    // IPv4 only, connected sockets only (no listeners), unsorted.
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return win::SysError(rc);
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  std::vector<TcpOwnerRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    // Each port sits in the low 16 bits in network order, so the cast keeps it and ntohs turns it
    // to host order; addresses stay in network order, matching the s_addr values placed in
    // AcceptedConn.
    rows.push_back({r.dwLocalAddr, ntohs(static_cast<u_short>(r.dwLocalPort)), r.dwRemoteAddr,
                    ntohs(static_cast<u_short>(r.dwRemotePort)), r.dwOwningPid});
  }
  return rows;
}

}  // namespace

util::Result<bool> PeerIsSameUser(std::uintptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_in local{}, peer{};
  int llen = sizeof local, plen = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
    return win::SysError(static_cast<DWORD>(WSAGetLastError()));
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
    return win::SysError(static_cast<DWORD>(WSAGetLastError()));
  // The table is read for AF_INET only, so an IPv6 socket could never be matched.
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET)
    return util::Error::New("socket owner: not an IPv4 socket");
  auto rows = TcpTable();
  if (!rows) return rows.error();
  // Our local end is the server side and the peer is the client, in the same byte orders as the
  // rows.
  const AcceptedConn conn{local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr,
                          ntohs(peer.sin_port)};
  // Read once per process on the first call; if that read fails, self stays "" for the process's
  // lifetime and only the pid checks in DecidePeerOwner can report the same user.
  static const std::string self = ProcessUserSid(GetCurrentProcess());
  return DecidePeerOwner(*rows, conn, GetCurrentProcessId(), self, UserOfPid) ==
         PeerOwner::kSameUser;
}

}  // namespace dovrelinth::platform
