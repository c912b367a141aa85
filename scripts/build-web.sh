#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the browser page: the module (web/web_clean.cpp with the tool's run
# and the library, compiled by Debian's emscripten with WebAssembly SIMD)
# and one self-contained page, build-web/index.html, that works opened from
# disk or from any static server.
#
#   scripts/build-web.sh [-DNAME=VALUE...]
#
# Installs emscripten from Debian if it is missing. Debian's emscripten
# finds its acorn through NODE_PATH=/usr/share/nodejs with the machine's node.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$ROOT/build-web
BUILD=$OUT/cmake
JOBS=${JOBS:-$(nproc)}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

"$ROOT/scripts/install-deps.sh" cmake make emscripten libxxhash-dev
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/wasm32-emscripten.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target quobrel_web >"$BUILD/build.log" 2>&1 || { cat "$BUILD/build.log"; exit 1; }
version=$(sed -n 's/^project(Quobrel VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
node "$ROOT/web/assemble.mjs" "$BUILD/web/quobrel-web.js" "$BUILD/web/quobrel-web.wasm" "$version" "$OUT/index.html"
