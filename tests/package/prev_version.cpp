// The version of the test-only "earlier release" build, the one that
// updates itself to a packaged release.
#include "util/build_info.h"

namespace dovrelinth {

const char* const kVersion = DV_PREV_VERSION;

}  // namespace dovrelinth
