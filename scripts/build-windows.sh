#!/usr/bin/env bash
# Cross-builds the Windows program into build-win/ (build-win/vexlora-installer.exe) with
# MinGW-w64. Extra arguments go to the build step, e.g. `--target platform_test`.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/fetch-webview2-sdk.sh

CMAKE_GENERATOR=Ninja cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j "$(nproc)" "$@"
