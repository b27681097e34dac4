#include "util/http.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/env.h"
#include "util/format.h"
#include "util/fs.h"

namespace dovrelinth::util {

namespace {

// Once per process, before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  if (curl_slist* n = curl_slist_append(list.get(), line.c_str())) {
    list.release();
    list.reset(n);
  }
}

struct Transfer {
  const HttpRequest* req;
  CURL* curl;
  HttpResponse* resp;
  bool started = false;
  bool headHasLocation = false;  // of the head being received
  bool headDone = false;         // the final response head has arrived
  Error callbackErr;

  bool Start() {
    if (started) return true;
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp->status);
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    resp->declaredLength = len;
    if (req->onStart) {
      callbackErr = req->onStart(resp->status, len);
      if (callbackErr) return false;
    }
    return true;
  }
};

size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (!t->Start()) return CURL_WRITEFUNC_ERROR;
  if (t->req->onData) {
    t->callbackErr = t->req->onData(std::string_view(ptr, n));
    if (t->callbackErr) return CURL_WRITEFUNC_ERROR;
    return n;
  }
  std::string& body = t->resp->body;
  const size_t room = t->req->maxBody > body.size() ? t->req->maxBody - body.size() : 0;
  body.append(ptr, std::min(n, room));
  if (n <= room) return n;
  // Stop at the limit: the rest is never read, however it goes on.
  t->resp->truncated = true;
  return CURL_WRITEFUNC_ERROR;
}

// Sees each line of each response head, to tell when the final one (neither
// interim nor a redirect that curl is about to follow) has arrived: a
// failure after that is one of reading the body.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  const std::string_view line(ptr, n);
  if (t->headDone) return n;  // trailers
  if (HasPrefix(line, "HTTP/")) {
    t->headHasLocation = false;
  } else if (line.size() >= 9 && EqualFold(line.substr(0, 9), "location:")) {
    t->headHasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool redirect = status / 100 == 3 && t->headHasLocation && t->req->followRedirects;
    t->headDone = !interim && !redirect;
  }
  return n;
}

// Why an exchange was cut short, if it was: a passed deadline counts as
// such even when a stop came with it (the caller's own time limit).
Error EndedBy(const HttpRequest& req) {
  if (std::chrono::steady_clock::now() >= req.deadline) return DeadlineExceededError();
  if (req.stop.stop_requested()) return CanceledError();
  return {};
}

// Aborts the transfer from inside curl's own work once it is cut short.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(userdata);
  return EndedBy(*t->req) ? 1 : 0;
}

Error TransportError(const HttpRequest& req, const std::string& why) {
  return Error::Kind(kHttpTransport, fmt::format("{} \"{}\": {}", req.method, req.url, why));
}

// An error of the exchange with its cause kept reachable (Is()).
Error WrappedTransportError(const HttpRequest& req, const Error& cause) {
  return Error::WrapText(fmt::format("{} \"{}\": {}", req.method, req.url, cause.Message()), cause)
      .WithKind(kHttpTransport);
}

void SetOptions(CURL* h, const HttpRequest& req, Transfer& t, char* errbuf, Slist& headers,
                Slist& resolve, Slist& connectTo) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Only the headers asked for: suppress curl's own Accept and Expect.
  Append(headers, "Accept:");
  Append(headers, "Expect:");
  for (const auto& [k, v] : req.headers) Append(headers, k + ": " + v);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr);

  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.totalTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.totalTimeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Windows' TLS (Schannel) checks revocation and by default fails when the
  // revocation servers cannot be reached, as from servers whose outbound
  // traffic is restricted; best effort still refuses a certificate known to
  // be revoked. Other TLS back ends ignore the flag.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // As Go programs do on Unix: SSL_CERT_FILE / SSL_CERT_DIR replace the
  // system's roots where set (the one not set no longer adds the built-in).
  const std::string certFile = platform::GetEnv("SSL_CERT_FILE").value_or("");
  const std::string certDir = platform::GetEnv("SSL_CERT_DIR").value_or("");
  if (!certFile.empty() || !certDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, certFile.empty() ? nullptr : certFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, certDir.empty() ? nullptr : certDir.c_str());
  }
  // curl opens a file name with the narrow calls, which on Windows before
  // 10 1903 read it in the legacy code page: hand it the roots themselves,
  // read here through the system's own path form. A file we cannot read
  // stays named, for curl to report.
  if (!certFile.empty()) {
    if (auto pem = ReadFile(PathFromText(certFile))) {
      curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    }
  }

  if (!req.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());
    // The proxy named here serves every host, whatever NO_PROXY says.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Offer only "no authentication" to a SOCKS5 proxy.
    curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
  } else if (!req.useEnvironmentProxy) {
    // An empty proxy switches off every proxy, the environment's too.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  if (req.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  for (const auto& r : req.resolve) Append(resolve, r);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  for (const auto& c : req.connectTo) Append(connectTo, c);
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.chunkSize));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's answer to CONNECT is not the response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// Runs the transfer on a multi handle whose poll a stop wakes, so that a
// stop or the deadline takes effect at once in any phase (name lookup,
// connect, TLS, a stalled body). Returns curl's result, or nullopt when the
// exchange was cut short first.
std::optional<CURLcode> Run(CURL* h, const HttpRequest& req) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  bool ended = false;
  {
    // curl_multi_wakeup may be called from any thread; the callback is
    // gone (and no longer running) before the multi handle is.
    std::stop_callback wake(req.stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!result) {
      if (EndedBy(req)) {
        ended = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      if (result || running == 0) break;
      auto wait = std::chrono::milliseconds(1000);
      const auto now = Clock::now();
      if (req.deadline - now < wait)
        wait = std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(req.deadline - now));
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (ended || (result == CURLE_ABORTED_BY_CALLBACK && EndedBy(req))) return std::nullopt;
  return result.value_or(CURLE_FAILED_INIT);
}

}  // namespace

Error HttpDo(const HttpRequest& req, HttpResponse& out) {
  GlobalInit();
  out = HttpResponse{};
  if (Error e = EndedBy(req)) return WrappedTransportError(req, e);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return TransportError(req, "cannot create HTTP client");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers, resolve, connectTo;
  Transfer t{&req, h, &out};
  SetOptions(h, req, t, errbuf, headers, resolve, connectTo);

  const std::optional<CURLcode> rc = Run(h, req);

  curl_off_t connectUs = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
  long primaryPort = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &primaryPort);
  long lastStatus = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lastStatus);
  out.connected = connectUs > 0 || primaryPort > 0 || lastStatus > 0;

  if (t.callbackErr) return t.callbackErr;
  const bool failed = !rc || (*rc != CURLE_OK && !(*rc == CURLE_WRITE_ERROR && out.truncated));
  if (!failed) return t.Start() ? Error() : t.callbackErr;
  // A failure after the final head: the status decides first.
  if (t.headDone && !t.Start()) return t.callbackErr;
  if (!rc) {
    Error why = EndedBy(req);
    return WrappedTransportError(req, why ? why : CanceledError());
  }
  return TransportError(req, errbuf[0] ? errbuf : curl_easy_strerror(*rc));
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  HttpResponse out;
  if (Error e = HttpDo(req, out)) return e;
  return out;
}

}  // namespace dovrelinth::util
