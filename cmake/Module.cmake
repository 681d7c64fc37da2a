# brelmoth_module([DEPS module...] [LIBS target...] [TEST_LIBS target...] [TSAN] [SHARDS n])
#
# Declares the module of the calling folder (internal/<path>) as the static library
# brelmoth_<path with "/" as "_">, from every *.cpp in the folder except *_test.cpp and
# *_windows.cpp. DEPS name other modules the same way (rt, executor_shell); they are public
# dependencies. When *_test.cpp files exist they form one test program <name>_test, linked
# with GoogleTest and the test support module, registered with ctest; TSAN adds it to the
# ThreadSanitizer run; SHARDS splits it into n ctest entries (cmake/Tests.cmake). Libraries and
# test programs are unity builds (brelmoth_unity), so the files of one folder keep no two
# file-local names alike.

# brelmoth_unity(target)
#
# Compiles the target's files a few to a translation unit, so that the headers they share are
# parsed, and the templates and inline functions they use generated, once per batch instead of
# once per file: in the sanitizer builds, where every generated function is instrumented, that
# code generation is most of the compile time. -DBRELMOTH_UNITY=OFF compiles every file alone,
# which also shows an include that a file forgot or a file-local name used twice.
option(BRELMOTH_UNITY "compile libraries and test programs a few files to a translation unit" ON)
set(BRELMOTH_UNITY_BATCH 8 CACHE STRING "files to a unity translation unit")
function(brelmoth_unity target)
  if(BRELMOTH_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${BRELMOTH_UNITY_BATCH})
    # GCC takes a class defined in a .cpp file included by the unity file for one defined in a
    # header, and warns when it uses that file's anonymous namespace; a build with
    # -DBRELMOTH_UNITY=OFF still warns where a header really does.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(brelmoth_module)
  cmake_parse_arguments(ARG "TSAN" "SHARDS" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/internal ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${rel})
  set(target brelmoth_${name})

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_windows)\\.cpp$")

  set(deps "")
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND deps brelmoth_${dep})
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    brelmoth_use_library_pch(${target})
    brelmoth_unity(${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${deps} ${ARG_LIBS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY BRELMOTH_MODULES ${target})

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${target} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    if(NOT name STREQUAL "testing")
      target_link_libraries(${name}_test PRIVATE brelmoth_testing)
    endif()
    brelmoth_test_program(${name}_test)
    brelmoth_unity(${name}_test)
    set(labels unit)
    if(ARG_TSAN)
      list(APPEND labels tsan)
      add_dependencies(brelmoth_tsan_tests ${name}_test)
    endif()
    brelmoth_add_test(${name}_test SHARDS "${ARG_SHARDS}" LABELS ${labels})
  endif()
endfunction()
