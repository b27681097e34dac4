#include "util/build_info.h"

namespace dovrelinth {

const char* const kVersion = DOVRELINTH_VERSION;

}  // namespace dovrelinth
