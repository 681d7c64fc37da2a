# brelmoth_test_program(target)
#
# Gives a test program the definitions every test reads (the source folder, the runner binary)
# and the one precompiled header all test programs share: GoogleTest and GoogleMock are most of
# what a test file costs to compile, so they are parsed once per build instead of once per file.
set(BRELMOTH_TEST_DEFINITIONS
    BRELMOTH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRELMOTH_BINARY="${CMAKE_BINARY_DIR}/brelmoth-code-runner")

# An executable, not a library, so that its header is compiled as position-independent
# executable code like the test programs that reuse it (GCC refuses a header built otherwise).
file(WRITE ${CMAKE_BINARY_DIR}/brelmoth_test_pch.cpp "int main() { return 0; }\n")
add_executable(brelmoth_test_pch ${CMAKE_BINARY_DIR}/brelmoth_test_pch.cpp)
target_link_libraries(brelmoth_test_pch PRIVATE GTest::gtest GTest::gmock PkgConfig::FMT Threads::Threads)
target_compile_definitions(brelmoth_test_pch PRIVATE ${BRELMOTH_TEST_DEFINITIONS})
# Every test program compiles with -pthread (from its libraries), which defines _REENTRANT: the
# header must be built the same way or GCC ignores it.
target_compile_options(brelmoth_test_pch PRIVATE -pthread)
target_precompile_headers(brelmoth_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <set> <string>
    <string_view> <thread> <utility> <vector>)

function(brelmoth_test_program target)
  target_compile_definitions(${target} PRIVATE ${BRELMOTH_TEST_DEFINITIONS})
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM brelmoth_test_pch)
endfunction()
