// Who is at the other end of a web UI connection, decided over tables as
// the system lists them; then the same question asked of the system.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/socket_owner.h"
#include "platform/windows/socket_owner_windows.h"

namespace dovrelinth::platform {
namespace {

std::uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

const std::uint32_t kLoop = Addr("127.0.0.1");
constexpr std::uint16_t kServerPort = 52100;
constexpr std::uint32_t kSelf = 1000;
const std::string kAlice = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kBob = "S-1-5-21-1004336348-1177238915-682003330-1002";

// Both ends of one loopback connection, as the table lists them.
std::vector<TcpOwnerRow> Pair(std::uint16_t clientPort, std::uint32_t clientPid,
                              std::uint32_t serverPid) {
  return {{kLoop, clientPort, kLoop, kServerPort, clientPid},
          {kLoop, kServerPort, kLoop, clientPort, serverPid}};
}

TEST(SocketOwnerDecision, RecordedTables) {
  // Processes and their users: 4242 Alice's Edge, 5151 Bob's Edge, 6000 a
  // process whose token cannot be read.
  const std::map<std::uint32_t, std::string> users = {
      {kSelf, kAlice}, {4242, kAlice}, {5151, kBob}, {6000, ""}};
  auto userOf = [&](std::uint32_t pid) {
    auto it = users.find(pid);
    return it == users.end() ? std::string() : it->second;
  };
  auto rows = [](std::initializer_list<std::vector<TcpOwnerRow>> parts) {
    std::vector<TcpOwnerRow> all = {
        // Other traffic of the machine, and an old connection in TIME_WAIT.
        {Addr("10.0.0.5"), 3389, Addr("10.0.0.9"), 50123, 1234},
        {kLoop, 40000, kLoop, 50200, 2222},
        {kLoop, 50100, kLoop, kServerPort, 0},
    };
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<TcpOwnerRow> table;
    std::uint16_t clientPort;
    PeerOwner want;
  } cases[] = {
      {"own user's browser", rows({Pair(50101, 4242, kSelf)}), 50101, PeerOwner::kSameUser},
      {"another user's browser", rows({Pair(50102, 5151, kSelf)}), 50102, PeerOwner::kOtherUser},
      {"this process itself", rows({Pair(50103, kSelf, kSelf)}), 50103, PeerOwner::kSameUser},
      {"token not readable", rows({Pair(50104, 6000, kSelf)}), 50104, PeerOwner::kUnknown},
      {"client end not listed", rows({}), 50105, PeerOwner::kUnknown},
      // Only our end listed: nothing tells whose the client is.
      {"only our end", rows({{{kLoop, kServerPort, kLoop, 50106, kSelf}}}), 50106,
       PeerOwner::kUnknown},
      // Windows lists a socket under process 0 only when no process holds it.
      {"client end under process 0", rows({Pair(50107, 0, kSelf)}), 50107, PeerOwner::kUnknown},
      {"old connection under process 0", rows({}), 50100, PeerOwner::kUnknown},
      // Wine: no loopback connection has an owner, ours neither.
      {"no owners listed at all", rows({Pair(50108, 0, 0)}), 50108, PeerOwner::kSameUser},
      // Right ports, wrong address.
      {"other address", rows({{{Addr("127.0.0.2"), 50109, kLoop, kServerPort, 4242}}}), 50109,
       PeerOwner::kUnknown},
  };
  for (const auto& c : cases) {
    const AcceptedConn conn{kLoop, kServerPort, kLoop, c.clientPort};
    EXPECT_EQ(DecidePeerOwner(c.table, conn, kSelf, kAlice, userOf), c.want) << c.name;
  }
  // A process without a readable user of our own never matches one.
  EXPECT_EQ(DecidePeerOwner(Pair(50110, 6000, kSelf), {kLoop, kServerPort, kLoop, 50110}, kSelf, "",
                            userOf),
            PeerOwner::kUnknown);
}

TEST(SocketOwnerSystem, ALoopbackClientOfThisProcessIsOurs) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  auto same = PeerIsSameUser(static_cast<std::uintptr_t>(accepted));
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(*same);
  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
  WSACleanup();
}

}  // namespace
}  // namespace dovrelinth::platform
