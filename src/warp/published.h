#pragma once
// The WARP service's published values, in one place (the trace page, which
// more than the engine reads, is in tracepage/). The program always uses
// these; only tests point the code elsewhere.
#include <array>
#include <string_view>

namespace dovrelinth::warp {

// The WARP client API (device registration).
inline constexpr std::string_view kClientAPIHost = "api.cloudflareclient.com";
inline constexpr std::string_view kClientAPIBase = "https://api.cloudflareclient.com";

// Used when the registration reply names no peer endpoint / peer key.
inline constexpr std::string_view kDefaultEndpointHost = "engage.cloudflareclient.com:2408";
inline constexpr std::string_view kDefaultPeerPublicKey =
    "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";

// The service's anycast IPv4 endpoints, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kAnycastEndpointsV4 = {
    "162.159.192.1", "162.159.193.1", "162.159.195.1"};

// The ports the service answers on: the main one first, then the alternates
// a firewall may leave open.
inline constexpr int kEndpointPort = 2408;
inline constexpr std::array<int, 3> kAlternatePorts = {500, 4500, 1701};

// The operator's public resolvers, used as the tunnel's DNS servers; the
// primary is also what the tunnel probe talks to.
inline constexpr std::string_view kPrimaryResolver = "1.1.1.1";
inline constexpr std::string_view kSecondaryResolver = "1.0.0.1";
inline constexpr std::string_view kResolverHostName = "one.one.one.one";

// Tunnel settings.
inline constexpr int kTunnelMTU = 1280;
inline constexpr std::string_view kDefaultAddressV4 = "172.16.0.2";

}  // namespace dovrelinth::warp
