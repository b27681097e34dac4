#pragma once
// Build settings: the product's version and the maker's addresses. Set
// through CMake cache variables (see the top-level CMakeLists.txt).
namespace dovrelinth {

// Defined in build_info.cpp, an object of its own, so that a build can link
// another version string without compiling anything else again.
extern const char* const kVersion;
// The maker's home page (shown as "home_url" and opened from the page).
inline constexpr const char* kHomeURL = DOVRELINTH_HOME_URL;
// The built-in update manifest address.
inline constexpr const char* kDefaultManifestURL = DOVRELINTH_MANIFEST_URL;

}  // namespace dovrelinth
