/*
 * Records every curl_easy_setopt call in the test binary into the one CurlOptionRecorder currently
 * alive. A file-scope mutex guards both the active pointer and the maps of the recorder it points
 * at. That lets the static Record functions, called from any thread, and the getters agree. The
 * wrapper reads the variadic argument by the option's type range, records it, and passes the same
 * value on to the real function.
 */
#include "curl_option_recorder.h"

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>

namespace dovrelinth::testsupport {
namespace {

std::mutex mu;
CurlOptionRecorder* active = nullptr;  // guarded by mu

}  // namespace

CurlOptionRecorder::CurlOptionRecorder() {
  std::lock_guard lk(mu);
  // A new recorder replaces any live one, and from then on the older one sees nothing more.
  active = this;
}

CurlOptionRecorder::~CurlOptionRecorder() {
  std::lock_guard lk(mu);
  // The pointer is cleared only if this recorder is still the active one. So destroying an older,
  // replaced recorder does not switch off the newer one.
  if (active == this) active = nullptr;
}

std::optional<long> CurlOptionRecorder::Long(int option) const {
  std::lock_guard lk(mu);
  auto it = longs_.find(option);
  if (it == longs_.end()) return std::nullopt;
  return it->second;
}

std::optional<const void*> CurlOptionRecorder::Pointer(int option) const {
  std::lock_guard lk(mu);
  auto it = pointers_.find(option);
  if (it == pointers_.end()) return std::nullopt;
  return it->second;
}

int CurlOptionRecorder::Calls() const {
  std::lock_guard lk(mu);
  return calls_;
}

void CurlOptionRecorder::Record(int option, long value, bool isLong) {
  std::lock_guard lk(mu);
  // With no recorder alive, a call passes through to libcurl without being recorded.
  if (!active) return;
  ++active->calls_;
  // curl_off_t options count as calls but store no value, so Long() reports none for them.
  if (isLong) active->longs_[option] = value;
}

void CurlOptionRecorder::RecordPointer(int option, const void* value) {
  std::lock_guard lk(mu);
  if (!active) return;
  ++active->calls_;
  active->pointers_[option] = value;
}

}  // namespace dovrelinth::testsupport

// The linker sends the code's calls here (--wrap) and the real function is
// reached as __real_curl_easy_setopt. The option number tells the type of
// the one variadic argument.
extern "C" CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);

extern "C" CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using dovrelinth::testsupport::CurlOptionRecorder;
  std::va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The curl option number encodes its argument type by range: below CURLOPTTYPE_OBJECTPOINT it is
  // a long, and from OFF_T up to BLOB it is a curl_off_t. va_arg must read the type that was
  // actually passed, so each range reads its own type.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long v = va_arg(ap, long);
    CurlOptionRecorder::Record(option, v, true);
    rc = __real_curl_easy_setopt(handle, option, v);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    const curl_off_t v = va_arg(ap, curl_off_t);
    // Only the call is counted here, because the 64-bit curl_off_t value would not fit the long
    // map in general.
    CurlOptionRecorder::Record(option, 0, false);
    rc = __real_curl_easy_setopt(handle, option, v);
  } else {
    // Object, function and blob pointers all travel as one pointer.
    void* p = va_arg(ap, void*);
    CurlOptionRecorder::RecordPointer(option, p);
    rc = __real_curl_easy_setopt(handle, option, p);
  }
  va_end(ap);
  return rc;
}
