# Precompiled headers: the third-party and standard headers that nearly every file includes are
# parsed once per build instead of once per file; for most of our files that parsing was three
# quarters of their compile time. GCC reuses a header only when the flags and the macros it
# depends on match, so there is one for the libraries (position-independent objects) and one for
# the test programs (position-independent executables). Both are built with -pthread, which
# defines _REENTRANT.
#
# nlohmann-json stays out. Parsing it is a small part of a JSON-heavy file's compile time (the
# code generated for its templates, once per translation unit, is most of it), so the header
# saves those files next to nothing, while every file without JSON pays for loading the larger
# header: in the address-sanitizer build a Kubernetes executor test took 37.2 s with it out and
# 37.9 s with it in, a small test 2.6 s and 3.2 s.
#
# A file still includes what it uses: -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them
# and shows any include that a file forgot.

set(BRELMOTH_PCH_HEADERS
    <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
    <tuple> <utility> <vector>)

file(WRITE ${CMAKE_BINARY_DIR}/brelmoth_pch.cpp "int brelmoth_pch_anchor;\n")
add_library(brelmoth_library_pch STATIC ${CMAKE_BINARY_DIR}/brelmoth_pch.cpp)
target_link_libraries(brelmoth_library_pch PRIVATE PkgConfig::FMT)
target_compile_options(brelmoth_library_pch PRIVATE -pthread)
target_precompile_headers(brelmoth_library_pch PRIVATE ${BRELMOTH_PCH_HEADERS})

# brelmoth_use_library_pch(target): a library compiles with the libraries' header.
function(brelmoth_use_library_pch target)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM brelmoth_library_pch)
endfunction()

# brelmoth_test_program(target)
#
# Gives a test program the definitions every test reads (the source folder, the runner binary)
# and the precompiled header all test programs share, which adds GoogleTest and GoogleMock.
set(BRELMOTH_TEST_DEFINITIONS
    BRELMOTH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRELMOTH_BINARY="${CMAKE_BINARY_DIR}/brelmoth-code-runner")

# An executable, not a library, so that its header is compiled as position-independent
# executable code like the test programs that reuse it (GCC refuses a header built otherwise).
file(WRITE ${CMAKE_BINARY_DIR}/brelmoth_test_pch.cpp "int main() { return 0; }\n")
add_executable(brelmoth_test_pch ${CMAKE_BINARY_DIR}/brelmoth_test_pch.cpp)
target_link_libraries(brelmoth_test_pch PRIVATE GTest::gtest GTest::gmock PkgConfig::FMT
                      Threads::Threads)
target_compile_definitions(brelmoth_test_pch PRIVATE ${BRELMOTH_TEST_DEFINITIONS})
target_compile_options(brelmoth_test_pch PRIVATE -pthread)
target_precompile_headers(brelmoth_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>
                          ${BRELMOTH_PCH_HEADERS})

function(brelmoth_test_program target)
  target_compile_definitions(${target} PRIVATE ${BRELMOTH_TEST_DEFINITIONS})
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM brelmoth_test_pch)
endfunction()
