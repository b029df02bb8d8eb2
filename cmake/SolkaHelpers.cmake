# Shared build settings for every SOLKA target.

add_library(solka_warnings INTERFACE)
target_compile_options(solka_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

add_library(solka_options INTERFACE)
target_link_libraries(solka_options INTERFACE solka_warnings)
# Every feature level rounds as the baseline does: no multiply-add fused
# behind the code's back, so the x86-64-v3 and v4 builds compute the circuits
# with the same operations as v1 and a code path checked against another one
# stays checked on every level.
target_compile_options(solka_options INTERFACE -ffp-contract=off)
if(SOLKA_SANITIZE)
  target_compile_options(solka_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(solka_options INTERFACE -fsanitize=address,undefined)
endif()
if(SOLKA_TSAN)
  target_compile_options(solka_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(solka_options INTERFACE -fsanitize=thread)
endif()

# solka_add_library(NAME SOURCES... [DEPS libs...])
# A static library of one module; include root is src/ so headers read "circuit/circuit.h".
function(solka_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC solka_options ${A_DEPS})
endfunction()

# solka_add_test(NAME SOURCES... [DEPS libs...] [LABELS labels...] [ENVIRONMENT VAR=value...])
# A GoogleTest executable registered with CTest, test by test.
function(solka_add_test name)
  if(NOT SOLKA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE solka_options ${A_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE SOLKA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  # Cross-built programs list their tests under wine when ctest starts, not
  # during the build.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  set(properties "")
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE ${mode} PROPERTIES ${properties})
endfunction()

# solka_clap_module(TARGET OUTPUT_NAME)
# A CLAP plug-in file (NAME.clap) that exports clap_entry and nothing else:
# hidden visibility, and a version script (or .def file on Windows) for what
# hidden visibility misses (weak template symbols).
function(solka_clap_module target output_name)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name} PREFIX "" SUFFIX ".clap"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/plugin/solka.def)
  else()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/plugin/solka.map -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/plugin/solka.map)
  endif()
endfunction()
