#!/usr/bin/env bash
# Sets up a Debian 12 machine and runs every test: the native unit and concurrency tests under
# AddressSanitizer with UBSan (the concurrency tests also under ThreadSanitizer), the window and
# end-to-end tests on a virtual display, the page tests in Chromium and the Windows program's
# tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
# Each stage's heading carries the minutes spent so far, so a slow stage shows in CI's output.
stage() { printf '== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
configure() {  # configure <folder> [cmake options...]
    local folder=$1
    shift
    # Ninja builds the targets named on one command as one graph, keeping both cores busy.
    CMAKE_GENERATOR=Ninja cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# The target <label>_tests builds what every test of a label needs, the same set that
# `ctest -L <label>` selects. The unit and concurrency tests run under the sanitizers only: the
# plain build runs the program's window and end-to-end tests and builds the benchmarks.
stage "Native build, window and end-to-end tests"
configure build
cmake --build build -j "$jobs" --target gui_tests shell_bench
(cd build && ctest --output-on-failure -j "$jobs" -L gui)

stage "Unit and concurrency tests under AddressSanitizer and UBSan"
configure build-asan -DVEXLORA_SANITIZE=address,undefined -DVEXLORA_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs" --target unit_tests concurrency_tests
(cd build-asan && ASAN_OPTIONS="detect_stack_use_after_return=1" \
    ctest --output-on-failure -j "$jobs" -L 'unit|concurrency')

stage "Concurrency tests under ThreadSanitizer"
configure build-tsan -DVEXLORA_SANITIZE=thread -DVEXLORA_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target concurrency_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L concurrency)

stage "Page tests in Chromium"
npm run --silent test:page

stage "Windows build and tests under Wine"
# Built signed, as a publisher's release is, with a throwaway code-signing certificate; a new one
# (made when the last is missing or about to expire) signs a newly linked program.
signing=$PWD/build-win/code-signing
if ! openssl x509 -checkend 86400 -noout -in "$signing/root.pem" >/dev/null 2>&1; then
    tests/signing/make_code_signing_certificates.sh "$signing"
    rm -f build-win/vexlora-installer.exe
fi
VEXLORA_SIGNING_CERTIFICATE=$signing/signer.p12 \
    VEXLORA_SIGNING_PASSWORD_FILE=$signing/password.txt \
    VEXLORA_SIGNING_VERIFY_ROOTS=$signing/root.pem \
    ./scripts/build-windows.sh
build-win/wine-boot
trap 'build-win/wine-boot --stop' EXIT
# The S3 test servers run natively; the Windows tests get theirs from the factory.
# A test that fails is run once more before the stage fails: a few Wine tests still fail now and
# then under full load (a window that Wine does not create, a certificate it refuses) and pass
# alone; each such retry shows in the output.
NODE_NO_WARNINGS=1 node --openssl-legacy-provider tests/s3/server.js --factory -- \
    ctest --test-dir build-win --output-on-failure -j "$jobs" --repeat until-pass:2
stage "All tests passed"
