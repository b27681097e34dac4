#pragma once
// The error type and Result, under the names the rest of the program uses.
// They are defined in base/, below the OS basics that util itself sits on.
#include "base/error.h"

namespace dovrelinth::util {

using base::Error;
using base::Errorf;
using base::Result;
using base::Wrapf;

// Kinds and errors of a wait that was cut short: by a cancellation (an
// Asio cancellation, a std::stop_token) or by its time limit. Callers test
// for them with Is(kCanceled) / Is(kDeadlineExceeded).
inline constexpr const char* kCanceled = "context_canceled";
inline constexpr const char* kDeadlineExceeded = "context_deadline_exceeded";
inline Error CanceledError() { return Error::Kind(kCanceled, "context canceled"); }
inline Error DeadlineExceededError() {
  return Error::Kind(kDeadlineExceeded, "context deadline exceeded");
}

}  // namespace dovrelinth::util
