#include <cstdio>

#include "app/controller.h"

// Until the process entry and its hosts exist, the program builds the
// Controller over the real state file and platform services and prints the
// snapshot the page would draw.
int main() {
  using namespace dovrelinth;
  auto log = std::make_shared<logging::RingLogger>(logging::kDefaultCapacity);
  auto c = app::NewControllerOver(log, nullptr);
  std::printf("%s\n", util::DumpJSON(app::ToJSON(c->GetSnapshot()), 2).c_str());
  return 0;
}
