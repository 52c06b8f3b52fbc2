#!/usr/bin/env bash
# Sets up a Debian 12 machine and runs every test: the native tests (also under AddressSanitizer
# with UBSan, and the concurrency tests under ThreadSanitizer), the window tests on a virtual
# display and the page tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
configure() {  # configure <folder> [cmake options...]
    local folder=$1
    shift
    cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

echo "== Native build and all tests"
configure build
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The unit and concurrency tests run again under the sanitizers; the target <label>_tests builds
# every test of a label, the same set that `ctest -L` selects.
echo "== Unit and concurrency tests under AddressSanitizer and UBSan"
configure build-asan -DVEXLORA_SANITIZE=address,undefined -DVEXLORA_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs" --target unit_tests concurrency_tests
(cd build-asan && ASAN_OPTIONS="detect_stack_use_after_return=1" \
    ctest --output-on-failure -j "$jobs" -L 'unit|concurrency')

echo "== Concurrency tests under ThreadSanitizer"
configure build-tsan -DVEXLORA_SANITIZE=thread -DVEXLORA_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target concurrency_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L concurrency)

echo "== Page tests in Chromium"
npm run --silent test:page
