# orvalo_library(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per package; its dependencies are explicit so the link graph
# shows the architecture. Includes resolve from the repository root.
function(orvalo_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVALO_LIBRARIES ${ARG_NAME})
endfunction()

# The test bodies share one precompiled header of the outside headers nearly all
# of them parse (GoogleTest, the JSON library, fmt, the standard library), built
# with their flags. gcc only: clang refuses a header built with other macros.
option(ORVALO_TEST_PCH "Test bodies share a precompiled header (gcc)" ON)
if(ORVALO_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_library(orvalo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(orvalo_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(orvalo_test_pch PRIVATE -O0 -pthread)
  set_target_properties(orvalo_test_pch PROPERTIES UNITY_BUILD OFF)
  target_precompile_headers(orvalo_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>
    <fmt/format.h> <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>)
  set(ORVALO_TEST_PCH_TARGET orvalo_test_pch)
endif()

# orvalo_test(NAME <target> SOURCES ... DEPS ...)
# A GoogleTest executable registered with CTest; tests run from a scratch folder.
function(orvalo_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  # Optimising the test bodies doubles their compile time and speeds up nothing
  # that matters: the code under test keeps the build type's flags.
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "_test\\.cpp$")
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -O0)
    else()
      set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ORVALO_TEST_PCH_TARGET)
    # The header is used only by units built with its macros: fmt's, and -pthread's.
    target_link_libraries(${ARG_NAME} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_compile_options(${ARG_NAME} PRIVATE -pthread)
    target_precompile_headers(${ARG_NAME} REUSE_FROM ${ORVALO_TEST_PCH_TARGET})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVALO_SOURCE_DIR=${CMAKE_SOURCE_DIR}\\;ORVALO_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# orvalo_fuzzer(NAME <target> SOURCES ... DEPS ... [DICT <file>])
# A libFuzzer target, built only with clang and ORVALO_FUZZ. A dictionary is
# copied beside the binary as <target>.dict, where .ci/run passes it on.
function(orvalo_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;DICT" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVALO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  if(ARG_DICT)
    configure_file(${ARG_DICT} ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.dict COPYONLY)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVALO_FUZZERS ${ARG_NAME})
endfunction()

# orvalo_bench(NAME <target> SOURCES ... DEPS ...)
function(orvalo_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
