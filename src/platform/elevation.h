#pragma once
// Whether this process runs with the rights to change machine-wide settings
// (an elevated token on Windows, root elsewhere).

namespace dovrelinth::platform {

bool IsProcessElevated();

}  // namespace dovrelinth::platform
