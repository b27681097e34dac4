#pragma once
// The device's logging seam. Messages never contain key material. A
// default-constructed Logger is silent.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace dovrelinth::wireguard {

struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
};

// Drops everything.
inline Logger SilentLogger() { return {}; }
// Writes to standard error with the given prefix; verbose lines only when asked.
Logger StderrLogger(std::string prefix, bool verbose);

}  // namespace dovrelinth::wireguard
