/*
 * Checks a release manifest over HTTP, then downloads and verifies the build it names and swaps it
 * in beside the running executable. Check fills a Status. DownloadAndStage streams the file into
 * "<exe>.new" while hashing it. SwapBinary moves the current binary to "<exe>.old" and the staged
 * one into place. CleanupOldBinary later removes both leftovers.
 */
#include "updater/updater.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stop_token>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/env.h"
#include "platform/exe.h"
#include "runtime/deadline.h"
#include "util/build_info.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/json.h"
#include "util/time.h"
#include "util/url.h"

namespace dovrelinth::updater {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

std::string EffectiveManifestURL() {
  // A value of only whitespace falls back to the built-in URL, as an unset variable does.
  if (const auto v = platform::GetEnv("DOVRELINTH_UPDATE_URL")) {
    const std::string t(util::TrimSpace(*v));
    if (!t.empty()) return t;
  }
  return kDefaultManifestURL;
}

namespace {

// Removes at most one lowercase 'v' and then at most one uppercase 'V', in that order.
std::string_view TrimOneV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (!s.empty() && s.front() == 'V') s.remove_prefix(1);
  return s;
}

// Drops any suffix from the first '-' or '+', then splits on dots; a piece that is not a plain
// non-negative number reads as 0. "v1.12.3-beta" gives {1, 12, 3}, "1.x" gives {1, 0}, and an
// empty string gives {0}.
std::vector<std::uint64_t> VersionNumbers(const std::string& v) {
  std::string_view s = TrimOneV(util::TrimSpace(v));
  if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  if (s.empty()) return {0};
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view piece = util::TrimSpace(s.substr(0, dot));
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || p != piece.data() + piece.size() || n < 0 || piece.empty()) n = 0;
    out.push_back(static_cast<std::uint64_t>(n));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string HexDigest(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first, in lowercase, so byte 0xAB becomes "ab", the same form normalizeSHA256
    // produces for the comparison.
    s.push_back(hex[d[i] >> 4]);
    s.push_back(hex[d[i] & 15]);
  }
  return s;
}

}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
  const auto x = VersionNumbers(a), y = VersionNumbers(b);
  // The shorter list is padded with zeros: "1.2" equals "1.2.0", and "1.10" is newer than "1.9"
  // because 10 > 9 numerically.
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

Error ValidateDownloadURL(const std::string& text, bool allowLoopbackHTTP) {
  const auto u = util::ParseURL(util::TrimSpace(text));
  if (!u || u->host.empty())
    return util::Errorf("URL cập nhật không hợp lệ: {}", util::Quote(text));
  // https passes for any host; plain http passes only for the three loopback host spellings,
  // compared lowercased, and only when the caller allows it.
  if (u->scheme == "https") return {};
  if (allowLoopbackHTTP && u->scheme == "http") {
    const std::string host = util::ToLower(u->host);
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return {};
  }
  return util::Errorf("chỉ chấp nhận URL cập nhật HTTPS: {}", util::Quote(text));
}

Result<std::string> normalizeSHA256(const std::string& text) {
  // Uppercase hex is accepted by lowercasing first; the length is tested before any character.
  const std::string h = util::ToLower(util::TrimSpace(text));
  if (h.size() != 64) return Error::New("chuỗi sha256 trong manifest phải đủ 64 ký tự hex");
  for (std::size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      const Error cause = util::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'",
                                       static_cast<unsigned char>(c), std::string(1, c));
      return Error::Wrap("chuỗi sha256 trong manifest không hợp lệ", cause);
    }
  }
  return h;
}

std::pair<Status, Error> Check(std::stop_token stop, const std::string& currentVersion,
                               const std::string& manifestURL, bool allowLoopbackHTTP) {
  Status st;
  const std::string url = manifestURL.empty() ? EffectiveManifestURL() : manifestURL;
  st.CurrentVersion = currentVersion;
  st.CheckedAt = util::LocalHMS();
  st.ManifestURL = url;
  // Each failure keeps the fields filled so far, copies the message into Status::Error and returns
  // the same error beside it.
  auto fail = [&](Error e) {
    st.Error = e.Message();
    return std::pair<Status, Error>{st, e};
  };

  if (Error e = ValidateDownloadURL(url, allowLoopbackHTTP)) return fail(e);

  util::HttpRequest req;
  req.url = std::string(util::TrimSpace(url));
  req.headers = {{"User-Agent", "Orvantix-Dovrelinth/" + currentVersion},
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-cache"}};
  // curl's connect phase includes the TLS handshake: 8 s each.
  req.connectTimeout = std::chrono::seconds(16);
  req.totalTimeout = std::chrono::seconds(12);
  req.maxBody = kManifestMaxBytes;
  // As the standard clients do: the environment's proxy, redirects (to
  // https only).
  req.useEnvironmentProxy = true;
  req.followRedirects = true;
  req.stop = stop;
  util::HttpResponse resp;
  const Error err = util::HttpDo(req, resp);
  // Once the answer's head is in, a failure is one of reading the body, and
  // the status still decides first.
  const long status = resp.status;
  if (err && status == 0) return fail(Error::Wrap("không kết nối được máy chủ cập nhật", err));

  // A 404 is not a failure: it reports no release yet, with LatestVersion equal to the current
  // version and no error.
  if (status == 404) {
    st.LatestVersion = currentVersion;
    st.Message = fmt::format("Chưa phát hành bản mới trên máy chủ (hiện tại v{})", currentVersion);
    return {st, {}};
  }
  if (status != 200) return fail(util::Errorf("máy chủ cập nhật phản hồi HTTP {}", status));
  if (err) return fail(Error::Wrap("đọc dữ liệu manifest thất bại", err));

  Manifest m;
  auto j = util::ParseJSON(resp.body);
  Error decodeErr = j.error();
  if (!decodeErr && !j->is_object()) decodeErr = Error::New("manifest is not a JSON object");
  if (!decodeErr) {
    // Fields are decoded in this order and the first failure stops the loop, so only that field's
    // error is reported.
    for (auto [key, field] : {std::pair{"version", &m.Version},
                              {"url", &m.URL},
                              {"sha256", &m.SHA256},
                              {"notes", &m.Notes},
                              {"page_url", &m.PageURL}}) {
      if ((decodeErr = util::DecodeField(*j, key, *field))) break;
    }
  }
  if (decodeErr) return fail(Error::Wrap("manifest JSON không hợp lệ", decodeErr));

  const std::string latest(util::TrimSpace(TrimOneV(m.Version)));
  if (latest.empty()) return fail(Error::New("manifest thiếu trường version"));
  st.LatestVersion = latest;
  st.Notes = std::string(util::TrimSpace(m.Notes));
  st.PageURL = std::string(util::TrimSpace(m.PageURL));

  // An equal or older version ends here as up to date, before the download URL and hash are looked
  // at, so those may then be missing or invalid.
  if (CompareVersions(latest, currentVersion) <= 0) {
    st.Message = fmt::format("Đang dùng bản mới nhất (v{})", currentVersion);
    return {st, {}};
  }
  if (Error e = ValidateDownloadURL(m.URL, allowLoopbackHTTP)) return fail(e);
  auto hash = normalizeSHA256(m.SHA256);
  if (!hash) return fail(hash.error());
  st.Available = true;
  st.DownloadURL = std::string(util::TrimSpace(m.URL));
  st.SHA256 = *hash;
  st.Message = fmt::format("Có phiên bản mới v{}", latest);
  return {st, {}};
}

Result<fs::path> DownloadAndStage(std::stop_token stop, const fs::path& exePath,
                                  bool allowLoopbackHTTP, const ProgressFunc& progress,
                                  const Manifest& m) {
  // Both checks run before the filesystem is touched, so a bad manifest leaves any existing
  // staging file alone.
  if (Error e = ValidateDownloadURL(m.URL, allowLoopbackHTTP)) return e;
  auto expected = normalizeSHA256(m.SHA256);
  if (!expected) return expected.error();

  fs::path staging = exePath;
  staging += ".new";
  std::error_code ec;
  fs::remove(staging, ec);
  auto created = platform::CreateFileForWrite(staging, fs::perms(0755));
  if (!created) {
    if (created.error().Is(platform::kPermissionDenied))
      return Error::Wrap(
          "không có quyền ghi tại thư mục chứa app (hãy di chuyển file .exe ra Desktop/Downloads "
          "hoặc chạy bằng Administrator)",
          created.error());
    return Error::Wrap("không tạo được file tạm cập nhật", created.error());
  }

  // Closes the file and removes the staging file on every way out unless kept.
  struct Staging {
    std::FILE* f;
    fs::path path;
    bool keep = false;
    // Until keep is set, every return below deletes the partial file, including the size, format
    // and hash failures.
    ~Staging() {
      if (f) std::fclose(f);
      if (!keep) {
        std::error_code e;
        fs::remove(path, e);
      }
    }
  } stage{*created, staging};

  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  struct ShaGuard {
    EVP_MD_CTX* c;
    ~ShaGuard() { EVP_MD_CTX_free(c); }
  } shaGuard{sha};

  const std::string_view magic = platform::ExecutableMagic();
  std::string head;
  std::int64_t total = 0, declared = -1;
  int lastPct = -1;
  bool started = false;

  util::HttpRequest req;
  req.url = std::string(util::TrimSpace(m.URL));
  req.headers = {{"User-Agent", "Orvantix-Dovrelinth-Updater/1.3"}};
  req.connectTimeout = std::chrono::seconds(16);
  req.totalTimeout = std::chrono::seconds(240);
  req.chunkSize = kDownloadChunk;
  req.useEnvironmentProxy = true;
  req.followRedirects = true;
  req.stop = stop;
  // started is set before the status test, so a transport failure after any response head is
  // worded as an interruption rather than a failed start.
  req.onStart = [&](long status, std::int64_t len) -> Error {
    started = true;
    if (status != 200) return util::Errorf("tải bản cập nhật nhận HTTP {}", status);
    // A declared length that is not positive disables percentage progress in onData; the running
    // total there still enforces the cap.
    declared = len;
    if (len > kMaxDownloadBytes)
      return Error::New("dung lượng file cập nhật vượt quá giới hạn an toàn 100MB");
    if (progress) progress(0, fmt::format("Đang tải v{}...", m.Version));
    return {};
  };
  req.onData = [&](std::string_view chunk) -> Error {
    if (chunk.empty()) return {};
    // Collects the first magic.size() bytes across chunks, so a signature split between two small
    // chunks is still seen whole.
    if (head.size() < magic.size())
      head.append(chunk.substr(0, std::min(chunk.size(), magic.size() - head.size())));
    total += static_cast<std::int64_t>(chunk.size());
    if (total > kMaxDownloadBytes) return Error::New("file cập nhật vượt quá giới hạn 100MB");
    if (std::fwrite(chunk.data(), 1, chunk.size(), stage.f) != chunk.size()) {
      std::error_code wec(errno, std::generic_category());
      return Error::Wrap("lỗi ghi file cập nhật", Error::FromCode(wec));
    }
    EVP_DigestUpdate(sha, chunk.data(), chunk.size());
    if (progress && declared > 0) {
      // Integer percent, held at 99 until the hash is verified; a report goes out only on a rise
      // of at least 3 points or on reaching 99. From lastPct -1, the first report is at 2% and the
      // next at 5% or more.
      int pct = static_cast<int>(total * 100 / declared);
      if (pct > 99) pct = 99;
      if (pct != lastPct && (pct >= lastPct + 3 || pct == 99)) {
        lastPct = pct;
        progress(pct, fmt::format("Đang tải v{} ({}%)...", m.Version, pct));
      }
    }
    return {};
  };
  auto resp = util::HttpDo(req);
  if (!resp) {
    const Error& e = resp.error();
    if (!e.Is(util::kHttpTransport)) return e;  // one of ours, already worded
    // Whether onStart ran picks the wording: before it nothing from the server arrived, after it
    // the transfer broke midway.
    if (!started) return Error::Wrap("tải bản cập nhật thất bại", e);
    return Error::Wrap("kết nối tải bản cập nhật bị gián đoạn", e);
  }

  if (head.size() < magic.size() || head.compare(0, magic.size(), magic) != 0)
    return Error::New("file tải về không phải định dạng thực thi Windows (.exe)");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(sha, digest, &dlen);
  const std::string got = HexDigest(digest, dlen);
  // CRYPTO_memcmp takes time that does not depend on where the digests differ; only the first 12
  // hex characters of each appear in the error.
  if (got.size() != expected->size() ||
      CRYPTO_memcmp(got.data(), expected->data(), got.size()) != 0)
    return util::Errorf("sai mã kiểm tra SHA-256 (tải về {} != chuẩn {}) — đã hủy cập nhật",
                        got.substr(0, 12), expected->substr(0, 12));

  // A SyncFile failure returns while the guard still owns the file, which then closes and deletes
  // it.
  if (Error e = platform::SyncFile(stage.f)) return e;
  std::FILE* f = stage.f;
  // Nulling the guard's handle keeps its destructor from closing the file a second time; a failed
  // close still leaves keep false, so the file is deleted.
  stage.f = nullptr;
  if (std::fclose(f) != 0) {
    std::error_code cec(errno, std::generic_category());
    return Error::FromCode(cec, "close " + util::PathText(staging) + ": " + cec.message());
  }
  stage.keep = true;
  if (progress) progress(100, fmt::format("Đã xác minh SHA-256 bản v{}", m.Version));
  return staging;
}

Result<fs::path> SwapBinary(const fs::path& exePath, const fs::path& stagedPath) {
  fs::path parked = exePath;
  parked += ".old";
  std::error_code ec;
  fs::remove(parked, ec);
  fs::rename(exePath, parked, ec);
  if (ec) return Error::Wrap("không thể di chuyển bản cũ sang .old", Error::FromCode(ec));
  fs::rename(stagedPath, exePath, ec);
  // If the new binary cannot be moved in, the old one is moved back from .old; that rollback's own
  // error is dropped and only the first cause is reported.
  if (ec) {
    const Error cause = Error::FromCode(ec);
    std::error_code back;
    fs::rename(parked, exePath, back);
    return Error::Wrap("không thể đưa bản mới vào vị trí chạy", cause);
  }
  return parked;
}

void CleanupOldBinary(std::stop_token stop, const fs::path& exePath) {
  if (exePath.empty()) return;
  fs::path old = exePath, stray = exePath;
  old += ".old";
  stray += ".new";
  // Up to six attempts, each followed by a 300 ms wait (about 1.8 s when all fail). Only the .old
  // removal decides success, the .new removal is best-effort, and a stop request ends the wait
  // early.
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::error_code ec, ignored;
    fs::remove(old, ec);  // false without error when absent
    fs::remove(stray, ignored);
    if (!ec) return;
    if (runtime::SleepFor(stop, std::chrono::milliseconds(300))) return;
  }
}

}  // namespace dovrelinth::updater
