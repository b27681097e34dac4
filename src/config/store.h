#pragma once
// The data folder and the store of "state.json".
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/state.h"
#include "util/error.h"
#include "util/json.h"

namespace dovrelinth::config {

inline constexpr const char* kStateFileName = "state.json";

// %LOCALAPPDATA%\Orvantix\1111-orvantix (or its fallbacks). Only computes
// the path; callers create the folder.
std::filesystem::path DefaultDataDir();

// Brings every field back into its allowed range (see the .cpp for the rules).
State NormalizeState(State s);

// JSON forms of the persisted records, keys in field order.
util::Json ToJSON(const RoutingRule& r);
util::Json ToJSON(const RegistryBackup& b);
util::Json ToJSON(const WinINetBackup& b);
util::Json ToJSON(const State& s);

// Decoding over the values already in `out`: missing keys keep them, keys are
// matched without regard to case, unknown keys are ignored, a value of the
// wrong type is an error.
util::Error DecodeRoutingRules(const util::Json& v, std::string_view what,
                               std::vector<RoutingRule>& out);
util::Error DecodeState(const util::Json& obj, State& out);

// The text written to "state.json": two-space indent, no trailing newline.
std::string EncodeState(const State& s);

class Store {
 public:
  // An empty path means "state.json" in DefaultDataDir().
  explicit Store(std::filesystem::path path = {});
  virtual ~Store() = default;

  const std::filesystem::path& Path() const { return path_; }
  // Always gives a usable state, also together with an error (empty on
  // success).
  std::pair<State, util::Error> Load();
  // Virtual so that tests can watch the saves.
  virtual util::Error Save(const State& s);

 private:
  std::mutex mu_;
  std::filesystem::path path_;
};

inline std::unique_ptr<Store> NewStore(std::filesystem::path path = {}) {
  return std::make_unique<Store>(std::move(path));
}

}  // namespace dovrelinth::config
