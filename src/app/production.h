#pragma once
// The production Controller on the process's runtime.
#include <memory>

#include "app/controller.h"

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::app {

// NewController whose engine does its blocking work (name lookups) on rt's
// blocking pool; rt outlives the Controller.
std::shared_ptr<Controller> NewController(runtime::Runtime& rt,
                                          std::shared_ptr<DesktopShell> shell = nullptr);

}  // namespace dovrelinth::app
