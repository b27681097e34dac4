// Route lookup through IP Helper: GetBestRoute answers from the routing
// table without sending anything; the adapter list gives friendly names.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include <fmt/format.h>

#include "platform/route.h"
#include "platform/windows/route_windows.h"
#include "platform/windows/win_util.h"

namespace dovrelinth::platform {

std::string dottedIPv4(DWORD network_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

util::Result<BestRoute> QueryBestRoute(const std::string& dst) {
  IN_ADDR addr{};
  // Only IPv4 text is accepted; host names and IPv6 text fail with ERROR_INVALID_PARAMETER, worded
  // like a GetBestRoute failure.
  if (::InetPtonA(AF_INET, dst.c_str(), &addr) != 1)
    return util::Error::FromCode(
        std::error_code(ERROR_INVALID_PARAMETER, std::system_category()),
        fmt::format("GetBestRoute failed with error code {}", ERROR_INVALID_PARAMETER));
  MIB_IPFORWARDROW row{};
  const DWORD rc = ::GetBestRoute(addr.S_un.S_addr, 0, &row);
  if (rc != NO_ERROR)
    return util::Error::FromCode(std::error_code(static_cast<int>(rc), std::system_category()),
                                 fmt::format("GetBestRoute failed with error code {}", rc));
  BestRoute out;
  out.InterfaceIndex = static_cast<std::int32_t>(row.dwForwardIfIndex);
  out.NextHop = dottedIPv4(row.dwForwardNextHop);
  // Only the route's primary metric is reported.
  out.Metric = row.dwForwardMetric1;
  return out;
}

std::string InterfaceNameByIndex(std::int32_t index) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // 16 KiB first; on ERROR_BUFFER_OVERFLOW the call stores the needed size in size and the loop
  // retries, four calls at most, after which the name is empty.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // An adapter without IPv4 has IfIndex 0, so its IPv6 index is compared instead.
    const DWORD idx = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (static_cast<std::int32_t>(idx) == index && a->FriendlyName != nullptr)
      return win::Utf8(a->FriendlyName);
  }
  // An index with no matching adapter gives an empty name, not an error.
  return {};
}

}  // namespace dovrelinth::platform
