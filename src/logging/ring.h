#pragma once
// The bounded in-memory log shown live in the page and copied as text.
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/json.h"

namespace dovrelinth::logging {

// "info", "ok", "warn" or "error".
using Level = std::string;
inline constexpr const char* kInfo = "info";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kWarn = "warn";
inline constexpr const char* kError = "error";

struct Entry {
  std::string Time;   // HH:MM:SS
  std::string Level;  // a Level value
  std::string Module;
  std::string Message;

  bool operator==(const Entry&) const = default;
};

util::Json ToJSON(const Entry& e);

inline constexpr std::size_t kDefaultCapacity = 200;

class RingLogger {
 public:
  using Listener = std::function<void(const Entry&)>;

  explicit RingLogger(std::size_t capacity = kDefaultCapacity);

  // With no values the text is the message as it is (a lone "%" or "{" stays).
  void Add(std::string_view level, std::string_view module, std::string_view message);
  template <typename A, typename... Args>
  void Add(std::string_view level, std::string_view module, fmt::format_string<A, Args...> f, A&& a,
           Args&&... args) {
    Add(level, module,
        std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }

#define DV_RING_LEVEL(Name, level)                                                              \
  void Name(std::string_view module, std::string_view message) { Add(level, module, message); } \
  template <typename A, typename... Args>                                                       \
  void Name(std::string_view module, fmt::format_string<A, Args...> f, A&& a, Args&&... args) { \
    Add(level, module,                                                                          \
        std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));     \
  }
  DV_RING_LEVEL(Info, kInfo)
  DV_RING_LEVEL(Ok, kOk)
  DV_RING_LEVEL(Warn, kWarn)
  DV_RING_LEVEL(Error, kError)
#undef DV_RING_LEVEL

  // A copy of the entries, oldest first.
  std::vector<Entry> Entries() const;
  void SetListener(Listener listener);
  // One line per entry: "[time] [LEVEL] [module] message\n".
  std::string FormatPlainText() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::size_t capacity_;
  Listener listener_;
};

}  // namespace dovrelinth::logging
