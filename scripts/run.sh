#!/usr/bin/env bash
# Sets up this machine, builds the installer and runs it. Without VEXLORA_S3_ENDPOINT it starts a
# local demo object store seeded with the demo release (demo/release plus a few generated binary
# files), signed with a demo release key, and points the installer at it. With a display the
# window opens; without one the installer runs silently into $VEXLORA_DEMO_DIR (default:
# ~/Vexlora).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

# For the demo store, a demo release key pair, made once: the program built here installs only
# releases it signs, and it signs nothing but the local demo store's release. A store of one's own
# comes with its publisher's keys in VEXLORA_RELEASE_PUBLIC_KEYS (none: a build that trusts the
# bucket's listing).
demo_key=.cache/demo-release-key
release_keys=${VEXLORA_RELEASE_PUBLIC_KEYS:-}
if [ -z "${VEXLORA_S3_ENDPOINT:-}" ]; then
    if [ ! -s "$demo_key/private.pem" ] || [ ! -s "$demo_key/public.txt" ]; then
        mkdir -p "$demo_key"
        chmod 700 "$demo_key"
        node tests/release/release-signing.js keygen "$demo_key/private.pem" >"$demo_key/public.txt"
    fi
    release_keys=$(cat "$demo_key/public.txt")
fi
# Its own build folder: the tests' build/ is built without a release key.
CMAKE_GENERATOR=Ninja cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXLORA_BUILD_TESTS=OFF -DVEXLORA_BUILD_BENCHMARKS=OFF \
    -DVEXLORA_RELEASE_PUBLIC_KEYS="$release_keys" >/dev/null
cmake --build build-demo -j "$(nproc)" --target vexlora-installer vexlora-publish

work=$(mktemp -d)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${VEXLORA_S3_ENDPOINT:-}" ]; then
    echo "No VEXLORA_S3_ENDPOINT configured: starting the local demo object store."
    release="$work/release"
    cp -r demo/release "$release"
    mkdir -p "$release/bin"
    head -c 3000000 /dev/urandom >"$release/bin/engine.dll"
    head -c 700000 /dev/urandom >"$release/bin/renderer.dll"
    head -c 12000000 /dev/urandom >"$release/data/assets.pak"

    # Keys of the local demo store only; they guard nothing outside this machine.
    export S3_TEST_ACCESS_KEY_ID=00000000000000000000000000000001
    export S3_TEST_SECRET_ACCESS_KEY=00000000000000000000000000000002
    mkfifo "$work/ready"
    NODE_NO_WARNINGS=1 node --openssl-legacy-provider tests/s3/server.js \
        <"$work/ready" >"$work/server.out" &
    server_pid=$!
    exec 3>"$work/ready"  # keeps the server's standard input open while the installer runs
    for _ in $(seq 1 100); do
        grep -q '"ready"' "$work/server.out" 2>/dev/null && break
        sleep 0.2
    done
    port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
    [ -n "$port" ] || { echo "The demo object store did not start." >&2; exit 1; }
    export VEXLORA_S3_ENDPOINT="http://s3.localhost:$port"
    export VEXLORA_S3_ACCESS_KEY_ID=$S3_TEST_ACCESS_KEY_ID
    export VEXLORA_S3_SECRET_ACCESS_KEY=$S3_TEST_SECRET_ACCESS_KEY
    # Published as a publisher does: signed with the demo key, with the copy under
    # APP_RELEASES/latest/ that installers built without a key list.
    ./build-demo/vexlora-publish publish "$release" --version demo --latest \
        --key-file "$demo_key/private.pem"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    ./build-demo/vexlora-installer
else
    target="${VEXLORA_DEMO_DIR:-$HOME/Vexlora}"
    echo "No display: installing silently into $target"
    ./build-demo/vexlora-installer --silent --dir "$target"
fi
