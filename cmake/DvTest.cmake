# dv_add_test(NAME test_foo SOURCES a.cpp b.cpp LIBS dv_foo [LABELS x] [TIMEOUT s]
#             [LINUX_SOURCES c.cpp ...] [LINUX_LIBS lib ...]
#             [WINE_EXCLUDE Suite.Case Suite.* ...] [NO_WINDOWS])
# One gtest binary per module; on Linux each case shows up in ctest on its own.
#
# The Windows cross build (WIN32) builds the same binary without LINUX_SOURCES
# (cases that need Linux itself: fork, namespaces, /proc, Linux backends) and
# LINUX_LIBS (their helpers), and runs it once under Wine (the toolchain's
# emulator) as one ctest entry with label `windows`: a Wine start costs about
# a second, so one per case would be far too slow. WINE_EXCLUDE lists gtest
# patterns left out of that run; every caller says next to it why each one is
# left out. NO_WINDOWS keeps a binary out of the Windows run altogether, as
# do the labels e2e and process (network namespaces and Linux processes).
# Such binaries are still defined, but only built when asked for by name.
function(dv_add_test)
  cmake_parse_arguments(T "NO_WINDOWS" "NAME;TIMEOUT"
                        "SOURCES;LIBS;LABELS;LINUX_SOURCES;LINUX_LIBS;WINE_EXCLUDE" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT WIN32)
    add_executable(${T_NAME} ${T_SOURCES} ${T_LINUX_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE dv_options ${T_LIBS} ${T_LINUX_LIBS} GTest::gmock
                                            GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    return()
  endif()

  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE dv_options ${T_LIBS} GTest::gmock GTest::gtest
                                          GTest::gtest_main)
  set(linux_only ${T_NO_WINDOWS})
  foreach(l IN LISTS T_LABELS)
    if(l STREQUAL "e2e" OR l STREQUAL "process")
      set(linux_only ON)
    endif()
  endforeach()
  if(linux_only)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()

  set(args --gtest_color=no)
  if(T_WINE_EXCLUDE)
    list(JOIN T_WINE_EXCLUDE ":" excluded)
    list(APPEND args "--gtest_filter=-${excluded}")
  endif()
  # The whole binary in one Wine process: allow for all of its cases.
  math(EXPR wine_timeout "${T_TIMEOUT} * 3")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${args})
  set_tests_properties(${T_NAME} PROPERTIES LABELS windows TIMEOUT ${wine_timeout})
  # scripts/test-windows.sh builds this one target for the Windows run.
  if(NOT TARGET dv_windows_tests)
    add_custom_target(dv_windows_tests)
  endif()
  add_dependencies(dv_windows_tests ${T_NAME})
endfunction()
