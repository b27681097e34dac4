// The version of the test-only "next release" build.
#include "util/build_info.h"

namespace dovrelinth {

const char* const kVersion = DV_NEXT_VERSION;

}  // namespace dovrelinth
