# SPDX-License-Identifier: MIT
# Cross toolchain: 64-bit Windows via MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix). Everything links the GCC runtime statically, so
# no libstdc++-6.dll / libgcc_s_seh-1.dll / libwinpthread-1.dll has to be
# shipped next to the binaries. Programs run under wine through
# scripts/wine-run.sh, which keeps a private, quiet, headless wine prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUOBREL_CROSS_TRIPLE x86_64-w64-mingw32)
set(QUOBREL_CROSS_SYSROOT /usr/${QUOBREL_CROSS_TRIPLE})

# The -posix flavour has std::thread/std::mutex; pin it rather than relying
# on whatever update-alternatives currently points at.
set(CMAKE_C_COMPILER   ${QUOBREL_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUOBREL_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${QUOBREL_CROSS_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH ${QUOBREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(QUOBREL_WINE_RUN
  "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOBREL_WINE_RUN})
