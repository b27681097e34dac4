# The dependencies of the Windows build: static libraries from the sysroot
# that scripts/build-windows-deps.sh fills, and Debian's header-only
# libraries. Defines the same targets the Linux build gets from find_package.
set(DV_SYSROOT "${DOVRELINTH_MINGW_SYSROOT}")
if(NOT EXISTS "${DV_SYSROOT}/.done-curl")
  message(FATAL_ERROR "No Windows dependency sysroot at ${DV_SYSROOT}: run scripts/build-windows-deps.sh")
endif()
if(NOT EXISTS "${DV_SYSROOT}/.complete")
  # "core" sysroot: the platform layer and its tests build; what needs
  # libsodium or OpenSSL fails to link until the full build has run.
  message(STATUS "Windows dependency sysroot without libsodium/OpenSSL: ${DV_SYSROOT}")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

function(dv_win_import name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${DV_SYSROOT}/lib/${lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${DV_SYSROOT}/include")
endfunction()

# Header-only: Debian's headers, linked into the sysroot on their own so
# that no other host header can be picked up.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${DV_SYSROOT}/include-host"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${DV_SYSROOT}/include-host")
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${DV_SYSROOT}/include-host"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(Boost::boost ALIAS Boost::headers)
set(Boost_INCLUDE_DIRS "${DV_SYSROOT}/include-host")
set(Boost_FOUND TRUE)

dv_win_import(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;gdi32;user32;advapi32")
dv_win_import(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
set(OPENSSL_FOUND TRUE)
set(OPENSSL_INCLUDE_DIR "${DV_SYSROOT}/include")

dv_win_import(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32")
set(CURL_FOUND TRUE)

dv_win_import(PkgConfig::SODIUM libsodium.a)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES "advapi32")

if(DOVRELINTH_TESTS)
  dv_win_import(GTest::gtest libgtest.a)
  set_property(TARGET GTest::gtest PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  dv_win_import(GTest::gtest_main libgtest_main.a)
  set_property(TARGET GTest::gtest_main PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
  dv_win_import(GTest::gmock libgmock.a)
  set_property(TARGET GTest::gmock PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
  dv_win_import(GTest::gmock_main libgmock_main.a)
  set_property(TARGET GTest::gmock_main PROPERTY INTERFACE_LINK_LIBRARIES GTest::gmock)
  set(GTest_FOUND TRUE)
endif()

# Modules include Boost.Asio and the like without naming a target, as
# Debian's headers are on the host compiler's default path.
include_directories(SYSTEM "${DV_SYSROOT}/include-host")

# Asio picks its thread primitives (mutex, event, thread-local slot, thread)
# when its configuration is first read: POSIX threads if <pthread.h> came
# before, which the standard headers of this POSIX-thread compiler bring in,
# Windows' own otherwise. The classes holding them (io_context, strands,
# socket services) are laid out by that choice, so two units that read it in
# a different order share objects of different layouts and corrupt the heap.
# Reading it first in every unit settles it on Windows' own.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include boost/asio/detail/config.hpp>")
