#include "platform/elevation.h"

#include <unistd.h>

namespace dovrelinth::platform {

bool IsProcessElevated() { return ::geteuid() == 0; }

}  // namespace dovrelinth::platform
