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
    endif()
  endforeach()
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
