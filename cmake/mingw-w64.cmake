# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (GCC, posix
# threads). Programs are linked statically so that they need no runtime DLLs
# next to them; tests run under Wine through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DV_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${DV_MINGW_HOST}-windres)
set(CMAKE_AR ${DV_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${DV_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries built by scripts/build-windows-deps.sh.
set(DOVRELINTH_MINGW_SYSROOT "/var/cache/dovrelinth/mingw-sysroot" CACHE PATH
    "Sysroot with the Windows builds of the dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${DV_MINGW_HOST} ${DOVRELINTH_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 and later: the API level every call of the platform layer needs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
# System error texts from Boost (Asio's errors) in UTF-8, as all our text is,
# rather than in the legacy code page: the application manifest makes that
# page UTF-8 only from Windows 10 1903 on (not on Windows Server 2019).
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
# std::binary_semaphore (which std::stop_callback's destructor waits on when
# its callback runs on another thread) on the POSIX semaphores of
# winpthreads: libstdc++'s own atomic wait has no futex here and can miss a
# wake-up, which hangs the destructor for good.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
