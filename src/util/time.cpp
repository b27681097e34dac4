/*
 * Formats a time point as local wall-clock text: platform::LocalTime breaks the time_t into
 * calendar fields, then strftime writes them into a fixed stack buffer that is returned as a
 * string.
 */
#include "util/time.h"

#include <ctime>

#include "platform/clock.h"

namespace dovrelinth::util {

std::string LocalHMS(std::chrono::system_clock::time_point t) {
  const std::tm tm = platform::LocalTime(std::chrono::system_clock::to_time_t(t));
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  const std::tm tm = platform::LocalTime(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace dovrelinth::util
