#pragma once
// Browser discovery with the file-system root made explicit, so that tests
// can lay out install folders of their own.
#include <string>
#include <string_view>

namespace dovrelinth::platform::linux_impl {

// Looks for the kind's executables on the search path, then in the standard
// install folders below root ("" for the real root).
std::string FindBrowserExecutableIn(std::string_view kind, std::string_view root);

}  // namespace dovrelinth::platform::linux_impl
