#pragma once
// Sees the options that the code under test sets on its curl handles. A test
// binary that uses it is linked with -Wl,--wrap=curl_easy_setopt, so every
// call passes through the recorder on its way to libcurl, unchanged.
#include <map>
#include <optional>

namespace dovrelinth::testsupport {

// Records while it lives; one at a time.
class CurlOptionRecorder {
 public:
  CurlOptionRecorder();
  ~CurlOptionRecorder();
  CurlOptionRecorder(const CurlOptionRecorder&) = delete;
  CurlOptionRecorder& operator=(const CurlOptionRecorder&) = delete;

  // The last value a long-valued option (such as CURLOPT_SSL_OPTIONS) was
  // given on any handle; none when it was never set.
  std::optional<long> Long(int option) const;
  // The last value a pointer-valued option (such as CURLOPT_CAPATH) was
  // given; none when it was never set, nullptr when it was cleared.
  std::optional<const void*> Pointer(int option) const;
  // How many options were set at all (tells a recorder that saw nothing).
  int Calls() const;

  // Called by the wrapper.
  static void Record(int option, long value, bool isLong);
  static void RecordPointer(int option, const void* value);

 private:
  std::map<int, long> longs_;
  std::map<int, const void*> pointers_;
  int calls_ = 0;
};

}  // namespace dovrelinth::testsupport
