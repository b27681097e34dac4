#pragma once
// The machine as the program sees it in the end-to-end tests: a network
// namespace of its own whose default route leads, over a veth pair, into the
// simulated WARP service (warp_sim.h); a private machine-wide registry hive;
// stand-in browsers that only record how they were started; and a fresh
// home, data folder and single-instance folder per run. Linux, root only;
// call after WarpSim::Start, on the thread that started it.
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

  // A folder of its own for one program instance: LOCALAPPDATA=root/local,
  // HOME=root/home. Instances that share a root share a data folder.
  struct Instance {
    std::filesystem::path root;
    std::filesystem::path DataDir() const { return root / "local" / "Orvantix" / "1111-orvantix"; }
  };
  Instance NewInstance(const std::string& name) const;

  // The environment for a program run: everything of the test's, minus
  // display, proxy and remote-session variables, plus the instance's folders, the shared
  // single-instance folder, the stand-in browsers first on PATH and the
  // update manifest address (a closed loopback port unless given).
  std::vector<std::string> Env(const Instance& inst, const std::string& updateURL = {}) const;

  // Every start of a stand-in browser or of xdg-open so far, one argument
  // list per start.
  std::vector<std::vector<std::string>> BrowserStarts() const;

  // The machine-wide registry hive the program writes when it runs as root.
  std::filesystem::path MachineHive() const;

  // Moves the default route of the program's namespace to another gateway
  // (traffic keeps flowing: the simulated service answers on both).
  bool MoveDefaultRoute(const std::string& gateway);

 private:
  TempDir dir_;
  bool varLibMounted_ = false;
  std::vector<std::string> mounts_;
};

// A JSON file's content; null when the file is absent or unreadable.
util::Json ReadJSONFile(const std::filesystem::path& path);
// Writes a JSON value to a file (creating its folder).
void WriteJSONFile(const std::filesystem::path& path, const util::Json& value);

}  // namespace dovrelinth::e2e
