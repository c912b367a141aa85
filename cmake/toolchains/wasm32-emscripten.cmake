# SPDX-License-Identifier: MIT
# Cross toolchain: WebAssembly through Debian's emscripten (emcc 3.1.6).
# Emscripten's own platform file sets the compilers and node as the emulator
# that runs the test programs (.js beside .wasm). Debian's emscripten needs
# NODE_PATH=/usr/share/nodejs for its acorn; scripts/cross-test.sh and
# scripts/build-web.sh set it.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
