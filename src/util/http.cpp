#include "util/http.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/format.h"

namespace dovrelinth::util {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* req;
  CURL* curl;
  HttpResponse resp;
  bool started = false;
  bool headHasLocation = false;  // of the head being received
  bool headDone = false;         // the final response head has arrived
  Error callbackErr;

  bool Start() {
    if (started) return true;
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    resp.declaredLength = len;
    if (req->onStart) {
      callbackErr = req->onStart(resp.status, len);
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
  const size_t room =
      t->req->maxBody > t->resp.body.size() ? t->req->maxBody - t->resp.body.size() : 0;
  t->resp.body.append(ptr, std::min(n, room));
  if (n <= room) return n;
  // Stop at the limit: the rest is never read, however it goes on.
  t->resp.truncated = true;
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

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return (t->req->ctx && t->req->ctx->Done()) ? 1 : 0;
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return Error::Kind(kHttpTransport, "curl_easy_init failed");
  struct curl_slist* headers = nullptr;
  struct curl_slist* resolve = nullptr;
  Transfer t{&req, curl, {}, false, {}};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Only the headers asked for: suppress curl's own Accept and Expect.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.totalTimeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.totalTimeout.count()));
  if (req.forbidReuse) {
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (req.requireTLS12) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Windows' TLS (Schannel) checks revocation and by default fails when the
  // revocation servers cannot be reached, as from servers whose outbound
  // traffic is restricted; best effort still refuses a certificate known to
  // be revoked. Other TLS back ends ignore the flag.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f)
    curl_easy_setopt(curl, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d)
    curl_easy_setopt(curl, CURLOPT_CAPATH, d);

  if (!req.socksProxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, req.socksProxy.c_str());
  } else if (!req.useEnvironmentProxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (req.ipv4Only) curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  for (const auto& r : req.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);

  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.httpsOnlyRedirects ? "https" : "http,https");
  }
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(req.chunkSize));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // A proxy's answer to CONNECT is not the response.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(curl);
  const bool failed = rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.resp.truncated);
  Result<HttpResponse> out = Error::New("unset");
  if (t.callbackErr) {
    out = t.callbackErr;
  } else if (failed && t.headDone && !t.Start()) {
    out = t.callbackErr;  // the status decides before the broken body
  } else if (failed) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx && req.ctx->Done())
      why = req.ctx->Err().Message();
    out = Error::Kind(kHttpTransport, fmt::format("{} \"{}\": {}", req.method, req.url, why));
  } else if (!t.Start()) {
    out = t.callbackErr;
  } else {
    out = std::move(t.resp);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace dovrelinth::util
