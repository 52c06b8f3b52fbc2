#!/usr/bin/env bash
# Installs what building, testing and running the installer need on Debian 12, then the npm
# packages pinned by package-lock.json. Safe to run again; skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/packages.sh
source scripts/packages.sh

mapfile -t packages < <(grep -v -E '^\s*(#|$)' scripts/debian-packages.txt)
install_missing_packages "${packages[@]}"

# Node.js 20 and npm come with the machine; Debian's own are used only where none is installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    sudo_if_needed apt-get update -qq
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
fi

# The WebView2 SDK header for the Windows program (the pinned NuGet package, fetched with curl).
./scripts/fetch-webview2-sdk.sh
