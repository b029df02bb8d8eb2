# Cross build for Windows x86-64 with mingw-w64 (posix thread model). The
# runtime is linked statically, so the DLLs and programs import only system
# DLLs (no libwinpthread, libstdc++ or libgcc beside them). Test programs run
# under wine through ctest; wine gets a prefix of its own under the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SOLKA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SOLKA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SOLKA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SOLKA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${SOLKA_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${SOLKA_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_NM ${SOLKA_MINGW_PREFIX}-nm CACHE FILEPATH "")
set(SOLKA_OBJDUMP ${SOLKA_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

# Never the host's headers or libraries: only the mingw sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${SOLKA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# AVX code on stacks Windows aligns to 16 bytes only: unaligned moves cost nothing.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# A wrapper script (written at configure time, see SolkaWindows.cmake) runs
# wine with a prefix under the build tree and its chatter off.
set(SOLKA_WINE /usr/lib/wine/wine64 CACHE FILEPATH "wine for the Windows test programs")
