#pragma once
// The machine as the program sees it in the end-to-end tests: a network
// namespace of its own whose default route leads, over a veth pair, into the
// simulated WARP service (warp_sim.h); browser policy folders of its own
// (/etc/opt and /etc/chromium are empty memory file systems that only this
// process and its children see, so nothing a test writes there can reach
// the machine's browsers or outlive the test); and every browser or opener
// at a fixed path it could fall back to replaced by a script that opens
// nothing (the runner's stand-ins on PATH come first). Linux, root only; call after WarpSim::Start,
// on the thread that started it: that thread then lives in the program's namespace, and so do the
// processes it starts.
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "util/json.h"

namespace dovrelinth::e2e {

// The program's side of the veth pair and the two gateways the simulated
// service answers on.
inline constexpr const char* kProgramIface = "dvprog0";
inline constexpr const char* kGateway = "10.77.0.1";
inline constexpr const char* kOtherGateway = "10.77.0.254";

class ProgramBox {
 public:
  // Empty when ready; otherwise why not (the test then skips).
  std::string Start();
  ~ProgramBox();

  // A fresh sandbox folder for program runs (see program_runner.h).
  std::filesystem::path Root(const std::string& name) const;

  // The browsers' managed-policy folders: Chrome's, Chromium's, Edge's.
  static std::vector<std::filesystem::path> PolicyFolders();
  // Every file in them: {folder: {file name: JSON content (or its text)}}.
  util::Json ReadPolicies() const;
  // Puts files there (as an administrator would); the same shape.
  void WritePolicies(const util::Json& policies) const;
  // Whether the program may write the policy folders (as root it may,
  // unless they are read-only, as for a user who may not).
  bool SetPoliciesWritable(bool writable);

  // Brings the real chromium back (for tests that run it themselves).
  void UncoverChromium();

  // Moves the default route of the program's namespace to another gateway
  // (traffic keeps flowing: the simulated service answers on both).
  bool MoveDefaultRoute(const std::string& gateway);

 private:
  TempDir dir_;
  std::vector<std::string> mounts_;
};

// A JSON file's content; null when the file is absent or unreadable.
util::Json ReadJSONFile(const std::filesystem::path& path);
// Writes a JSON value to a file (creating its folder).
void WriteJSONFile(const std::filesystem::path& path, const util::Json& value);

}  // namespace dovrelinth::e2e
