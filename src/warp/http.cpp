/*
 * Performs one HTTP exchange per call on a fresh libcurl easy handle, driven through its own multi
 * handle so that a context's cancellation can interrupt the wait. Do sets up the handle from the
 * Request (TLS checks, proxy, time limits, pinned names, headers, method). It then loops over
 * perform and poll until curl reports the transfer done, the context ends or curl stops running.
 * WriteBody fills the body up to the cap, and Waker, shared with the context callback, wakes the
 * poll and is detached before the multi handle is freed.
 */
#include "warp/http.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace dovrelinth::warp::http {
namespace {

// curl_global_init must run before any handle is made and must not run concurrently; call_once
// makes racing first callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write-callback state: the body to fill, the cap (0 means unlimited) and whether the cap cut the
// body.
struct BodySink {
  std::string* body;
  std::size_t max;
  bool truncated = false;
};

// Returning less than n makes curl abort with CURLE_WRITE_ERROR, which Do turns back into success
// when truncated is set; for example, max 100 with 90 bytes held and a 30-byte chunk appends 10
// and returns 0.
size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * nmemb;
  if (sink->max == 0) {
    sink->body->append(data, n);
    return n;
  }
  // Cannot underflow: the body starts empty and only grows here, never past max.
  const size_t room = sink->max - sink->body->size();
  if (n <= room) {
    sink->body->append(data, n);
    return n;
  }
  // Keep what fits and stop reading: the rest of the body is never seen.
  sink->body->append(data, room);
  sink->truncated = true;
  return 0;
}

// Lets a context's cancellation wake the multi handle's poll.
struct Waker {
  // The lock makes Detach wait for a Wake in flight, so no wakeup reaches a multi handle after it
  // is cleaned up; the shared_ptr keeps the Waker alive for a late context callback.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// On allocation failure curl_slist_append returns null and leaves the list untouched; keeping the
// old list drops one entry instead of leaking all of them.
curl_slist* Append(curl_slist* list, const std::string& s) {
  curl_slist* n = curl_slist_append(list, s.c_str());
  return n ? n : list;
}

}  // namespace

util::Error Do(const util::Context& ctx, const Request& req, Response& out) {
  GlobalInit();
  // Reset first, so nothing from an earlier call stays in out, which is filled even on failure.
  out = Response{};
  auto fail = [&](const std::string& why) {
    return util::Error::New(fmt::format("{} \"{}\": {}", req.method, req.url, why));
  };
  // An already-ended context fails before any handle exists; wrapping keeps ctx's error for
  // callers that test its kind.
  if (util::Error e = ctx.Err()) {
    return util::Error::WrapText(fmt::format("{} \"{}\": {}", req.method, req.url, e.Message()), e);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create HTTP client");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink{&out.body, req.maxBody};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals, which is required when it runs on worker threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Together with FRESH_CONNECT, every call dials its own connection and closes it afterwards.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Redirects are not followed; a 3xx comes back as the status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Windows' TLS (Schannel) checks revocation and by default fails when the
  // revocation servers cannot be reached, as from servers whose outbound
  // traffic is restricted; best effort still refuses a certificate known to
  // be revoked. Other TLS back ends ignore the flag.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // As Go programs do on Unix: SSL_CERT_FILE / SSL_CERT_DIR replace the
  // system's roots where set.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  const bool hasFile = certFile && *certFile;
  const bool hasDir = certDir && *certDir;
  // Setting one of the two and nulling the other drops curl's built-in default, so only the named
  // source of roots is used.
  if (hasFile || hasDir) {
    curl_easy_setopt(h, CURLOPT_CAINFO, hasFile ? certFile : nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, hasDir ? certDir : nullptr);
  }
  // An empty proxy string switches off every proxy, environment ones too.
  curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());
  if (!req.proxy.empty()) {
    // An empty no-proxy list overrides any NO_PROXY from the environment, so every host goes
    // through the given proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Offer only "no authentication" to a SOCKS5 proxy.
    curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
  }
  if (req.requireTLS12)
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (req.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  // The whole exchange is bounded by the request's limit and the context's
  // deadline, whichever comes first.
  long totalMs = static_cast<long>(req.totalTimeout.count());
  // Example: totalTimeout 10000 ms with 2500 ms left on the context gives 2500; with no request
  // limit and 0.4 ms left, ctxMs is raised to 1, since 0 means no limit to curl.
  if (auto rem = ctx.Remaining()) {
    long ctxMs =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count());
    if (ctxMs < 1) ctxMs = 1;
    if (totalMs == 0 || ctxMs < totalMs) totalMs = ctxMs;
  }
  if (totalMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalMs);

  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  // The lists must live until the transfer ends, since curl keeps the pointers; release and reset
  // keep ownership in the unique_ptr on every return path.
  for (const auto& r : req.resolve) resolve.reset(Append(resolve.release(), r));
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());

  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  for (const auto& c : req.connectTo) connectTo.reset(Append(connectTo.release(), c));
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : req.headers) headers.reset(Append(headers.release(), line));
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // curl keeps the POSTFIELDS pointer without copying, which holds only because req outlives the
    // transfer; any other method sends the body under its own verb.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // A multi handle is used so that curl_multi_wakeup from another thread can end curl_multi_poll
  // early.
  CURLM* multi = curl_multi_init();
  if (!multi) return fail("cannot create HTTP client");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    auto reg = ctx.OnDone([waker] { waker->Wake(); });
    int running = 1;
    while (!finished) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      // Drains every queued message; only a DONE message marks the transfer finished and supplies
      // its result.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (ctx.Done()) break;
      // The 1000 ms poll bound means the context is still checked each second if a wakeup is
      // missed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (ctx.Done()) break;
    }
    // The registration ends before Detach, so the callback cannot wake a handle that is about to
    // go away.
    reg.Reset();
  }
  waker->Detach();

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  curl_off_t connectUs = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
  long primaryPort = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &primaryPort);
  // A connect time, a peer port or any status code each count as having reached the server.
  out.connected = connectUs > 0 || primaryPort > 0 || status > 0;
  out.truncated = sink.truncated;
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  // An unfinished transfer left the loop because the context ended, a multi call failed or curl
  // stopped without a DONE message.
  if (!finished) {
    util::Error e = ctx.Err();
    if (!e) return fail("HTTP client failed");
    return util::Error::WrapText(fmt::format("{} \"{}\": {}", req.method, req.url, e.Message()), e);
  }
  if (result == CURLE_OK) return {};
  if (result == CURLE_WRITE_ERROR && sink.truncated) return {};  // cap reached: not an error
  // When the time limit came from the context's deadline, the context's error is reported instead
  // of curl's timeout.
  if (result == CURLE_OPERATION_TIMEDOUT && ctx.Err()) {
    util::Error e = ctx.Err();
    return util::Error::WrapText(fmt::format("{} \"{}\": {}", req.method, req.url, e.Message()), e);
  }
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  // The error buffer carries curl's more specific text; timeouts get the kind "timeout",
  // everything else "http_client".
  return fail(why).WithKind(result == CURLE_OPERATION_TIMEDOUT ? "timeout" : "http_client");
}

}  // namespace dovrelinth::warp::http
