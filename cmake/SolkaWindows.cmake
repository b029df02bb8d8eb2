# What a cross build for Windows needs beyond the toolchain file: wine as the
# test runner with a prefix of its own, GoogleTest built from source, and the
# header-only libraries in a folder of their own (never /usr/include on the
# mingw include path).

set(SOLKA_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "wine prefix of the Windows tests")
# Debian's wine comes without its preloader, so the system may map a new
# process's loader or stack where wine needs the Windows address space: about
# one start in three thousand then ends at once, printing nothing. Started
# without address-space randomisation, every start finds that space free
# (where the system lets a process turn randomisation off).
find_program(SOLKA_SETARCH setarch)
set(solka_fixed_layout)
if(SOLKA_SETARCH)
  execute_process(COMMAND ${SOLKA_SETARCH} -R true RESULT_VARIABLE solka_setarch_result OUTPUT_QUIET ERROR_QUIET)
  if(solka_setarch_result EQUAL 0)
    set(solka_fixed_layout ${SOLKA_SETARCH} -R)
  endif()
endif()
# Mono and Gecko are not wanted: their install prompts would stall the first start.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${SOLKA_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${solka_fixed_layout}
    ${SOLKA_WINE})
if(SOLKA_BUILD_TESTS AND EXISTS ${SOLKA_WINE} AND NOT EXISTS ${SOLKA_WINEPREFIX}/system.reg)
  # Made once here, so parallel test programs never race to create it.
  message(STATUS "creating the wine prefix ${SOLKA_WINEPREFIX}")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i
                  OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
  execute_process(COMMAND env WINEPREFIX=${SOLKA_WINEPREFIX} /usr/lib/wine/wineserver -w TIMEOUT 60)
endif()

if(SOLKA_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(GTest_FOUND TRUE)
endif()

# nlohmann/json is header-only: a copy in the build tree, used as a system
# include, found by the modules' find_package through a config of our own.
set(solka_header_root ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS ${solka_header_root}/nlohmann/json.hpp)
  file(COPY /usr/include/nlohmann DESTINATION ${solka_header_root})
endif()
set(solka_json_config ${CMAKE_BINARY_DIR}/third_party/nlohmann_json)
file(WRITE ${solka_json_config}/nlohmann_jsonConfig.cmake "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${solka_header_root}\"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES \"${solka_header_root}\")
endif()
")
file(WRITE ${solka_json_config}/nlohmann_jsonConfigVersion.cmake "
set(PACKAGE_VERSION 3.11.2)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
set(nlohmann_json_DIR ${solka_json_config} CACHE PATH "" FORCE)

# mingw declares M_PI and friends in strict C++ modes only when asked.
add_compile_definitions(_USE_MATH_DEFINES)
