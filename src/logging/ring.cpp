#include "logging/ring.h"

#include <mutex>

#include "util/format.h"
#include "util/time.h"

namespace dovrelinth::logging {

util::Json ToJSON(const Entry& e) {
  util::Json j;
  j["time"] = e.Time;
  j["level"] = e.Level;
  j["module"] = e.Module;
  j["message"] = e.Message;
  return j;
}

RingLogger::RingLogger(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
  entries_.reserve(capacity_);
}

void RingLogger::Add(std::string_view level, std::string_view module, std::string_view message) {
  Entry e{util::LocalHMS(), std::string(level), std::string(module),
          std::string(util::TrimSpace(message))};
  Listener listener;
  {
    std::unique_lock lock(mu_);
    if (entries_.size() < capacity_) {
      entries_.push_back(e);
    } else {
      // Shifting 199 entries is cheaper than any indexing at this size and
      // keeps the list in order for Entries().
      entries_.erase(entries_.begin());
      entries_.push_back(e);
    }
    listener = listener_;
  }
  // Outside the lock: the listener may log again or take other locks.
  if (listener) listener(e);
}

std::vector<Entry> RingLogger::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

void RingLogger::SetListener(Listener listener) {
  std::unique_lock lock(mu_);
  listener_ = std::move(listener);
}

std::string RingLogger::FormatPlainText() const {
  std::string out;
  for (const Entry& e : Entries())
    out += fmt::format("[{}] [{}] [{}] {}\n", e.Time, util::ToUpper(e.Level), e.Module, e.Message);
  return out;
}

}  // namespace dovrelinth::logging
