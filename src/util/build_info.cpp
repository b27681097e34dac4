#include "util/build_info.h"

// The version alone, in an object of its own: a test build of a "newer
// release" links its own definition instead, so nothing else may live here.
namespace dovrelinth {

const char* const kVersion = DOVRELINTH_VERSION;

}  // namespace dovrelinth
