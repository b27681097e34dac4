#pragma once
// The WARP device account: its file "warp-account.json", the WireGuard key
// pair, and registration with the WARP client API.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace dovrelinth::logging {
class RingLogger;
}

namespace dovrelinth::warp {

inline constexpr const char* kWarpAccountFileName = "warp-account.json";

using ReservedBytes = std::array<std::uint8_t, 3>;
using TimeUTC = std::chrono::sys_time<std::chrono::nanoseconds>;

struct WarpAccount {
  std::string AccountID;
  std::string AccessToken;  // never logged; omitted from the file when empty
  std::string PrivateKey;   // never logged
  std::string PublicKey;
  std::string PeerPublicKey;
  std::string ClientID;
  ReservedBytes Reserved{};
  std::string EndpointHost;
  std::string EndpointV4;
  std::string AddressV4;
  std::string AddressV6;
  TimeUTC CreatedAt{};

  // Private key and peer key each decode to 32 bytes, AddressV4 not blank.
  bool Valid() const;
  bool operator==(const WarpAccount&) const = default;
};

util::Json ToJSON(const WarpAccount& a);
util::Error DecodeWarpAccount(const util::Json& j, WarpAccount& out);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(TimeUTC t);
util::Result<TimeUTC> ParseRFC3339(std::string_view s);

struct WGKeypair {
  std::string PrivateKey;  // standard base64, 44 characters
  std::string PublicKey;
};
util::Result<WGKeypair> GenerateWGKeypair();

// A key text as 64 lower-case hex digits (for the WireGuard configuration
// protocol), or "khóa WireGuard không hợp lệ (phải đủ 32 byte)".
util::Result<std::string> base64ToHexKey(std::string_view key);

// The first three bytes of the client id (base64, padding optional); three
// zeros for an empty id.
util::Result<ReservedBytes> DecodeClientIDReserved(std::string_view clientID);

util::Result<WarpAccount> LoadWarpAccount(const std::filesystem::path& path);
util::Error SaveWarpAccount(const std::filesystem::path& path, const WarpAccount& a);

// Registers a new device with the WARP client API. log may be null. A stop
// ends the exchange in flight at once.
util::Result<WarpAccount> RegisterWarpAccount(std::stop_token stop, logging::RingLogger* log);

// Loads the account at path (the caller's data folder decides it), or
// registers and saves a new one. log may be null.
util::Result<WarpAccount> LoadOrRegisterWarpAccount(std::stop_token stop,
                                                    const std::filesystem::path& path,
                                                    logging::RingLogger* log);

namespace testing {
// The same operations against another API base (scheme and authority, no
// trailing slash). Tests only: the program always uses the published host.
util::Result<WarpAccount> RegisterWarpAccountAt(std::stop_token stop, logging::RingLogger* log,
                                                std::string_view apiBase);
util::Result<WarpAccount> LoadOrRegisterWarpAccountAt(std::stop_token stop,
                                                      const std::filesystem::path& path,
                                                      logging::RingLogger* log,
                                                      std::string_view apiBase);
// The "tos" text for a time: UTC, milliseconds, 24 characters.
std::string FormatTOS(std::chrono::system_clock::time_point t);
}  // namespace testing

}  // namespace dovrelinth::warp
