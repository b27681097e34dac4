/*
 * Keeps the WARP device account. RegisterAt generates an X25519 key pair, posts it as JSON to each
 * registration path in turn, decodes the reply with DecodeRegReply and fills gaps with the package
 * defaults. LoadOrRegisterAt reads the account file first and registers, then saves, only when
 * loading fails for any reason. The file form goes through ToJSON and DecodeWarpAccount, with
 * created_at in RFC 3339 and the reserved bytes either stored or derived from the client id.
 * libsodium does the base64, hex, randomness and scalar multiplication, and EnsureSodium
 * initialises it once before use.
 */
#include "warp/cf_api.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "logging/ring.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "warp/published.h"

namespace dovrelinth::warp {
namespace {

namespace chr = std::chrono;

// Given to HttpDo as the body limit, so a reply above 1 << 20 bytes (1 MiB) fails that attempt.
constexpr std::size_t kMaxRegistrationBody = 1 << 20;
// Both limits apply to each registration attempt separately, so three failing paths can take up to
// three exchange limits in all.
constexpr chr::seconds kRegConnectTimeout{8};
constexpr chr::seconds kRegExchangeTimeout{15};
// Tried in this order; the first path that yields a valid account wins, and the rest are not
// contacted.
constexpr std::array<std::string_view, 3> kRegistrationPaths = {"/v0a2158/reg", "/v0a4005/reg",
                                                                "/v0a1922/reg"};

// The function-local static runs sodium_init once, with thread-safe initialisation; sodium_init
// returns 1 when already initialised, so only a negative value counts as failure.
bool EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Standard base64; padded or not as the variant says. Nothing but the exact
// text is accepted.
bool DecodeBase64(std::string_view text, int variant, std::vector<unsigned char>& out) {
  // text.size()*3/4 bounds the decoded length and the extra 3 covers rounding: a 44-character key
  // gets a 36-byte buffer, later cut to the 32 bytes actually decoded.
  out.assign(text.size() * 3 / 4 + 3, 0);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        variant) != 0)
    return false;
  out.resize(len);
  return true;
}

// sodium_base64_ENCODED_LEN counts the NUL terminator: 32 bytes give 45, so the returned text is
// 44 characters.
std::string EncodeBase64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Only the padded form is accepted, after trimming surrounding spaces, and the decoded length must
// be exactly 32.
bool IsKey32(std::string_view text) {
  std::vector<unsigned char> raw;
  return DecodeBase64(util::TrimSpace(text), sodium_base64_VARIANT_ORIGINAL, raw) &&
         raw.size() == 32;
}

// A client id that is not base64 or decodes to fewer than three bytes yields three zero bytes,
// which the WARP transport treats as nothing to stamp.
ReservedBytes ReservedOrZero(std::string_view clientID) {
  auto r = DecodeClientIDReserved(clientID);
  return r ? *r : ReservedBytes{};
}

// A missing or null key leaves out unchanged and succeeds; out is written only after every element
// passes.
util::Error DecodeReserved(const util::Json& obj, ReservedBytes& out) {
  const util::Json* v = util::FindKey(obj, "reserved");
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return util::Error::New("reserved: expected an array of three bytes");
  ReservedBytes r{};
  // Elements past the third are ignored and a shorter array leaves the remaining bytes zero, so
  // [7] gives {7, 0, 0}; each element must be an integer from 0 to 255, so 256 is an error.
  for (size_t i = 0; i < v->size() && i < r.size(); ++i) {
    int b = 0;
    if (util::Error e = util::DecodeValue((*v)[i], "reserved", b)) return e;
    if (b < 0 || b > 255) return util::Errorf("reserved: value {} out of range for a byte", b);
    r[i] = static_cast<std::uint8_t>(b);
  }
  out = r;
  return {};
}

// Field of a nested object: a missing key or null is no object; another type
// is an error.
util::Result<const util::Json*> Object(const util::Json& parent, std::string_view key) {
  const util::Json* v = util::FindKey(parent, key);
  // Callers check both layers: an error means the key holds the wrong type, a null pointer means
  // there is no object to read.
  if (!v || v->is_null()) return static_cast<const util::Json*>(nullptr);
  if (!v->is_object()) return util::Errorf("{}: expected an object", key);
  return v;
}

// Only the reply fields registration uses; an empty string means the reply lacked that field.
struct RegReply {
  std::string ID, Token, ClientID;
  bool HasPeer = false;
  std::string PeerPublicKey, PeerEndpointV4, PeerEndpointHost;
  std::string AddressV4, AddressV6;
};

util::Error DecodeRegReply(const util::Json& j, RegReply& out) {
  if (!j.is_object()) return util::Error::New("expected a JSON object");
  if (auto e = util::DecodeField(j, "id", out.ID)) return e;
  if (auto e = util::DecodeField(j, "token", out.Token)) return e;
  auto config = Object(j, "config");
  if (!config) return config.error();
  // A reply without config succeeds with only ID and Token set; RegisterAt then falls back to its
  // defaults for the peer and address.
  if (!*config) return {};
  const util::Json& c = **config;
  if (auto e = util::DecodeField(c, "client_id", out.ClientID)) return e;
  if (const util::Json* peers = util::FindKey(c, "peers"); peers && !peers->is_null()) {
    if (!peers->is_array()) return util::Error::New("peers: expected a list");
    for (size_t i = 0; i < peers->size(); ++i) {
      const util::Json& p = (*peers)[i];
      // Null entries are skipped, but every non-null entry is still type-checked, so a malformed
      // later peer fails the whole reply.
      if (p.is_null()) continue;
      if (!p.is_object()) return util::Error::New("peers: expected objects");
      std::string key, v4, host;
      if (auto e = util::DecodeField(p, "public_key", key)) return e;
      auto ep = Object(p, "endpoint");
      if (!ep) return ep.error();
      if (*ep) {
        if (auto e = util::DecodeField(**ep, "v4", v4)) return e;
        // v6 is decoded only so that a non-string value is an error; its text is discarded.
        std::string v6;
        if (auto e = util::DecodeField(**ep, "v6", v6)) return e;
        if (auto e = util::DecodeField(**ep, "host", host)) return e;
      }
      // Only the first list entry supplies the peer key and endpoint; when that entry is null
      // nothing is copied.
      if (i == 0) {
        out.HasPeer = true;
        out.PeerPublicKey = key;
        out.PeerEndpointV4 = v4;
        out.PeerEndpointHost = host;
      }
    }
    // Any non-empty list sets HasPeer, even one whose entries are all null.
    if (!peers->empty()) out.HasPeer = true;
  }
  // interface and addresses are optional at each level; only a wrong type at either level is an
  // error.
  auto iface = Object(c, "interface");
  if (!iface) return iface.error();
  if (*iface) {
    auto addrs = Object(**iface, "addresses");
    if (!addrs) return addrs.error();
    if (*addrs) {
      if (auto e = util::DecodeField(**addrs, "v4", out.AddressV4)) return e;
      if (auto e = util::DecodeField(**addrs, "v6", out.AddressV6)) return e;
    }
  }
  return {};
}

util::Result<WarpAccount> RegisterAt(std::stop_token stop, logging::RingLogger* log,
                                     std::string_view apiBase) {
  // One key pair serves every attempt, so each path sees the same public key and the account keeps
  // the matching private key.
  auto keys = GenerateWGKeypair();
  if (!keys) return keys.error();

  // util::Json keeps insertion order, so the keys go out in this order; the payload is built once
  // and reused for each path.
  util::Json body;
  body["key"] = keys->PublicKey;
  body["install_id"] = "";
  body["fcm_token"] = "";
  body["tos"] = testing::FormatTOS(chr::system_clock::now());
  body["model"] = "PC";
  body["serial_number"] = "";
  body["locale"] = "en_US";
  const std::string payload = util::DumpJSON(body);

  util::Error last;
  for (std::string_view path : kRegistrationPaths) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = std::string(apiBase) + std::string(path);
    req.body = payload;
    req.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                   {"User-Agent", "okhttp/3.12.1"},
                   {"CF-Client-Version", "a-6.11-2223"}};
    req.connectTimeout = kRegConnectTimeout;
    req.totalTimeout = kRegExchangeTimeout;
    req.maxBody = kMaxRegistrationBody;
    req.stop = stop;
    util::HttpResponse resp;
    // A transport error moves on to the next path and is remembered as the last error.
    if (util::Error err = util::HttpDo(req, resp)) {
      last = err;
      continue;
    }
    // Any status outside 200..299 also moves on; the error keeps the status, URL and trimmed body.
    if (resp.status < 200 || resp.status > 299) {
      last = util::Errorf("HTTP {} từ {}: {}", resp.status, req.url, util::TrimSpace(resp.body));
      continue;
    }
    RegReply reply;
    auto parsed = util::ParseJSON(resp.body);
    // A parse failure and a decode failure take the same route: wrapped, remembered, next path.
    util::Error decodeErr = parsed ? DecodeRegReply(*parsed, reply) : parsed.error();
    if (decodeErr) {
      last = util::Error::Wrap("lỗi giải mã phản hồi WARP", decodeErr);
      continue;
    }

    WarpAccount a;
    a.AccountID = reply.ID;
    a.AccessToken = reply.Token;
    a.ClientID = reply.ClientID;
    a.PrivateKey = keys->PrivateKey;
    a.PublicKey = keys->PublicKey;
    // Empty reply fields fall back to the package defaults; EndpointV4 and AddressV6 have no
    // default and may stay empty.
    a.PeerPublicKey =
        reply.PeerPublicKey.empty() ? std::string(kDefaultPeerPublicKey) : reply.PeerPublicKey;
    a.EndpointHost =
        reply.PeerEndpointHost.empty() ? std::string(kDefaultEndpointHost) : reply.PeerEndpointHost;
    a.EndpointV4 = reply.PeerEndpointV4;
    // Reserved bytes are the first three bytes of the client id, or zeros when it cannot be
    // decoded.
    a.Reserved = ReservedOrZero(reply.ClientID);
    a.AddressV4 = std::string(util::TrimSpace(reply.AddressV4));
    if (a.AddressV4.empty()) a.AddressV4 = std::string(kDefaultAddressV4);
    a.AddressV6 = std::string(util::TrimSpace(reply.AddressV6));
    a.CreatedAt = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());

    // A reply that decodes but fails Valid, such as a peer key that is not 32 bytes, counts as a
    // failed attempt. The log shows only the first 8 characters of the account ID.
    if (a.Valid()) {
      if (log) {
        log->Ok("warp", "Đã đăng ký khóa WARP miễn phí mới (ID={} · IP={})",
                a.AccountID.substr(0, 8), a.AddressV4);
      }
      return a;
    }
    last = util::Error::New("Cloudflare trả về cấu hình WARP chưa đủ thông tin");
  }
  // Only the error of the final failing path is kept in the returned chain.
  return util::Error::Wrap("không đăng ký được tài khoản Cloudflare WARP", last);
}

util::Result<WarpAccount> LoadOrRegisterAt(std::stop_token stop, const std::filesystem::path& path,
                                           logging::RingLogger* log, std::string_view apiBase) {
  // Any load failure (missing file, bad JSON, invalid account) falls through to a new
  // registration, whose result then replaces the file.
  if (auto a = LoadWarpAccount(path)) return a;
  if (log) log->Info("warp", "Đang đăng ký cấu hình Cloudflare WARP 1.1.1.1...");
  auto a = RegisterAt(stop, log, apiBase);
  if (!a) return a.error();
  // A failed save is only logged: the new account is still returned, though the file does not hold
  // it for the next load.
  if (util::Error err = SaveWarpAccount(path, *a)) {
    if (log) log->Warn("warp", "Không lưu được warp-account.json (vẫn tiếp tục kết nối): {}", err);
  }
  return a;
}

}  // namespace

// PublicKey, AccountID and AccessToken are not checked.
bool WarpAccount::Valid() const {
  return IsKey32(PrivateKey) && IsKey32(PeerPublicKey) && !util::TrimSpace(AddressV4).empty();
}

// A whole second gets no fraction: 12:34:56.120000000 formats as T12:34:56.12Z, and
// 12:34:56.000000000 as T12:34:56Z.
std::string FormatRFC3339Nano(TimeUTC t) {
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  // tod is the time since midnight, split into hours, minutes, seconds and leftover nanoseconds by
  // subtracting each part in turn.
  auto tod = t - day;
  const auto h = chr::duration_cast<chr::hours>(tod);
  tod -= h;
  const auto m = chr::duration_cast<chr::minutes>(tod);
  tod -= m;
  const auto s = chr::duration_cast<chr::seconds>(tod);
  tod -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count());
  if (const long long ns = tod.count(); ns > 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Accepts YYYY-MM-DDTHH:MM:SS with an optional fraction and then Z or a ±HH:MM offset; T and Z may
// be lower case, and a seconds field of 60 fails.
util::Result<TimeUTC> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return util::Errorf("cannot parse {} as an RFC 3339 time", util::Quote(s)); };
  // num reads exactly n decimal digits at pos, refusing signs and text that ends early.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, Mo, D, h, mi, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, Mo) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  // The length check of at least 20 makes s[19] readable here without another bound check.
  size_t pos = 19;
  long long ns = 0;
  if (s[pos] == '.') {
    size_t digits = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine digits count; further digits are consumed and dropped, so a ten-digit
      // fraction 1234567891 keeps 123456789 ns.
      if (digits < 9) ns = ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales the digits read to nanoseconds: a fraction of .5 gives 5, then times 10^8 is
    // 500000000.
    for (size_t i = digits; i < 9; ++i) ns *= 10;
  }
  int offsetMin = 0;
  // Z must be the last character; anything after it fails.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    // A + offset is east of UTC and is subtracted below, so 10:00+05:30 becomes 04:30 UTC; a -
    // offset is added.
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const chr::year_month_day ymd{chr::year{Y}, chr::month{static_cast<unsigned>(Mo)},
                                chr::day{static_cast<unsigned>(D)}};
  // year_month_day::ok rejects a month outside 1..12 or a day past the end of its month.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  TimeUTC t = chr::sys_days{ymd} + chr::hours{h} + chr::minutes{mi} + chr::seconds{sec} +
              chr::nanoseconds{ns} - chr::minutes{offsetMin};
  return t;
}

// access_token is left out when empty, reserved becomes an array of three numbers, and created_at
// uses FormatRFC3339Nano so that ParseRFC3339 reads it back.
util::Json ToJSON(const WarpAccount& a) {
  util::Json j;
  j["account_id"] = a.AccountID;
  if (!a.AccessToken.empty()) j["access_token"] = a.AccessToken;
  j["private_key"] = a.PrivateKey;
  j["public_key"] = a.PublicKey;
  j["peer_public_key"] = a.PeerPublicKey;
  j["client_id"] = a.ClientID;
  j["reserved"] = util::Json::array({a.Reserved[0], a.Reserved[1], a.Reserved[2]});
  j["endpoint_host"] = a.EndpointHost;
  j["endpoint_v4"] = a.EndpointV4;
  j["address_v4"] = a.AddressV4;
  j["address_v6"] = a.AddressV6;
  j["created_at"] = FormatRFC3339Nano(a.CreatedAt);
  return j;
}

// Decodes into a copy of out and commits only on success, so a failure leaves out untouched and
// missing keys keep out's values; a null document succeeds with no change.
util::Error DecodeWarpAccount(const util::Json& j, WarpAccount& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return util::Error::New("warp account: expected a JSON object");
  WarpAccount a = out;
  for (auto [key, field] : {std::pair{"account_id", &a.AccountID},
                            {"access_token", &a.AccessToken},
                            {"private_key", &a.PrivateKey},
                            {"public_key", &a.PublicKey},
                            {"peer_public_key", &a.PeerPublicKey},
                            {"client_id", &a.ClientID},
                            {"endpoint_host", &a.EndpointHost},
                            {"endpoint_v4", &a.EndpointV4},
                            {"address_v4", &a.AddressV4},
                            {"address_v6", &a.AddressV6}}) {
    if (util::Error e = util::DecodeField(j, key, *field)) return e;
  }
  if (util::Error e = DecodeReserved(j, a.Reserved)) return e;
  std::string created;
  const util::Json* c = util::FindKey(j, "created_at");
  // Decoding as a string first rejects a non-string value; the parse runs only when the key is
  // present and not null, so an empty string is an error.
  if (util::Error e = util::DecodeField(j, "created_at", created)) return e;
  if (c && !c->is_null()) {
    auto t = ParseRFC3339(created);
    if (!t) return t.error();
    a.CreatedAt = *t;
  }
  out = std::move(a);
  return {};
}

util::Result<WGKeypair> GenerateWGKeypair() {
  if (!EnsureSodium()) {
    return util::Error::Wrap("tạo khóa WireGuard thất bại",
                             util::Error::New("the random source is unavailable"));
  }
  unsigned char priv[crypto_scalarmult_SCALARBYTES];
  unsigned char pub[crypto_scalarmult_BYTES];
  randombytes_buf(priv, sizeof priv);
  // Clamps the scalar as X25519 does: clears the low three bits and the top bit, and sets bit 254.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  if (crypto_scalarmult_base(pub, priv) != 0) {
    // The raw private bytes are wiped on both the error and success paths; only the base64 text
    // leaves the function.
    sodium_memzero(priv, sizeof priv);
    return util::Error::New("X25519 of the private key failed");
  }
  WGKeypair kp{EncodeBase64(priv, sizeof priv), EncodeBase64(pub, sizeof pub)};
  sodium_memzero(priv, sizeof priv);
  return kp;
}

util::Result<std::string> base64ToHexKey(std::string_view key) {
  EnsureSodium();
  std::vector<unsigned char> raw;
  if (!DecodeBase64(util::TrimSpace(key), sodium_base64_VARIANT_ORIGINAL, raw) || raw.size() != 32)
    return util::Error::New("khóa WireGuard không hợp lệ (phải đủ 32 byte)");
  // 65 bytes because sodium_bin2hex writes a NUL after the 64 digits; the resize drops it.
  std::string hex(65, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.resize(64);
  // The decoded key bytes are wiped before returning; only the hex text leaves.
  sodium_memzero(raw.data(), raw.size());
  return hex;
}

util::Result<ReservedBytes> DecodeClientIDReserved(std::string_view clientID) {
  EnsureSodium();
  const std::string_view id = util::TrimSpace(clientID);
  if (id.empty()) return ReservedBytes{};
  std::vector<unsigned char> raw;
  // The padded form is tried first, then the unpadded one; a four-character id decodes to three
  // bytes, and a longer id keeps only its first three.
  if (!DecodeBase64(id, sodium_base64_VARIANT_ORIGINAL, raw) &&
      !DecodeBase64(id, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, raw))
    return util::Errorf("client_id {} is not base64", util::Quote(id));
  if (raw.size() < 3) return util::Errorf("client_id decodes to {} bytes, need 3", raw.size());
  return ReservedBytes{raw[0], raw[1], raw[2]};
}

util::Result<WarpAccount> LoadWarpAccount(const std::filesystem::path& path) {
  auto data = util::ReadFile(path);
  if (!data) return data.error();
  std::string_view text = *data;
  // A leading UTF-8 byte order mark is skipped before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto j = util::ParseJSON(text);
  if (!j) return j.error();
  WarpAccount a;
  if (util::Error e = DecodeWarpAccount(*j, a)) return e;
  // When the stored reserved bytes are absent or all zero and a client id exists, they are derived
  // from the id instead.
  if (a.Reserved == ReservedBytes{} && !a.ClientID.empty()) a.Reserved = ReservedOrZero(a.ClientID);
  if (!a.Valid()) return util::Error::New("dữ liệu tài khoản WARP không hợp lệ");
  return a;
}

util::Error SaveWarpAccount(const std::filesystem::path& path, const WarpAccount& a) {
  // Parent folders are created first; the file is written with two-space indentation and
  // owner-only read and write permission (0600).
  if (util::Error e = util::MakeDirs(path.parent_path())) return e;
  return util::WriteFileAtomic(path, util::DumpJSON(ToJSON(a), 2), std::filesystem::perms(0600));
}

// The production entry points pin the API base to kClientAPIBase; the testing variants below pass
// their own.
util::Result<WarpAccount> RegisterWarpAccount(std::stop_token stop, logging::RingLogger* log) {
  return RegisterAt(stop, log, kClientAPIBase);
}

util::Result<WarpAccount> LoadOrRegisterWarpAccount(std::stop_token stop,
                                                    const std::filesystem::path& path,
                                                    logging::RingLogger* log) {
  return LoadOrRegisterAt(stop, path, log, kClientAPIBase);
}

namespace testing {

util::Result<WarpAccount> RegisterWarpAccountAt(std::stop_token stop, logging::RingLogger* log,
                                                std::string_view apiBase) {
  return RegisterAt(stop, log, apiBase);
}

util::Result<WarpAccount> LoadOrRegisterWarpAccountAt(std::stop_token stop,
                                                      const std::filesystem::path& path,
                                                      logging::RingLogger* log,
                                                      std::string_view apiBase) {
  return LoadOrRegisterAt(stop, path, log, apiBase);
}

// Truncates to milliseconds and always writes three fractional digits, so 12:00:00.1239 becomes
// T12:00:00.123Z, unlike FormatRFC3339Nano, which drops trailing zeros.
std::string FormatTOS(chr::system_clock::time_point t) {
  const auto ms = chr::time_point_cast<chr::milliseconds>(t);
  const auto day = chr::floor<chr::days>(ms);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace testing

}  // namespace dovrelinth::warp
