# The environment every test runs in. Sanitizer builds read LeakSanitizer's suppressions of third-party
# process-lifetime state from tests/support.
set(KIVO_TEST_ENVIRONMENT "")
if(KIVO_SANITIZE)
  list(APPEND KIVO_TEST_ENVIRONMENT
       "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-suppressions.txt:print_suppressions=0")
endif()

# kivo_use_test_pch(target donor LIBS ... HEADERS ...)
# Compiles the target with the precompiled headers of `donor`, an empty program built once with the same
# flags and libraries, so each test executable reuses one precompiled GoogleTest (and Qt) instead of parsing
# them again for every source.
function(kivo_use_test_pch target donor)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  if(NOT TARGET ${donor})
    add_executable(${donor} ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaderDonor.cpp)
    # Position-independent like every test: Qt's targets add -fPIC to whoever links them, and a header
    # precompiled without it is refused by those.
    target_compile_options(${donor} PRIVATE -fPIC)
    target_link_libraries(${donor} PRIVATE ${ARG_LIBS})
    target_precompile_headers(${donor} PRIVATE ${ARG_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

set(KIVO_TEST_PCH_HEADERS
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
    <vector>)

# kivo_add_test(NAME name LABEL module SOURCES ... LIBS ...)
# One GoogleTest executable, registered with CTest under its module's label.
function(kivo_add_test)
  cmake_parse_arguments(ARG "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT KIVO_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE -fPIC) # as its precompiled headers, whether it links Qt or not
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  kivo_use_test_pch(${ARG_NAME} kivo_test_pch
    LIBS GTest::gmock GTest::gtest_main Threads::Threads HEADERS ${KIVO_TEST_PCH_HEADERS})
  kivo_unity(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  if(KIVO_TEST_ENVIRONMENT)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${KIVO_TEST_ENVIRONMENT}")
  endif()
endfunction()
