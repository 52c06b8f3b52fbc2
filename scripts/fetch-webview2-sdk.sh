#!/usr/bin/env bash
# Fetches the WebView2 SDK header that the Windows program is compiled against: the NuGet package
# pinned in native/windows/webview2/sdk.pin, downloaded from NuGet's package-content resource
# (a .nupkg is a zip), checked against the pinned SHA-512, of which only WebView2.h and its
# LICENSE.txt are kept, in .cache/webview2-sdk/<version>/ (git-ignored; the SDK is never
# committed). Does nothing when that folder already holds the pinned package's header.
# VEXLORA_NUGET_PACKAGES names another package-content base (a mirror of the same resource).
set -euo pipefail
cd "$(dirname "$0")/.."

pin=native/windows/webview2/sdk.pin
version=$(sed -n 's/^version=//p' "$pin")
sha512=$(sed -n 's/^sha512=//p' "$pin")
target=.cache/webview2-sdk/$version

if [ -f "$target/WebView2.h" ] && [ "$(cat "$target/package.sha512" 2>/dev/null)" = "$sha512" ]; then
    exit 0
fi

# NuGet's flat-container layout: <base>/<id, lower case>/<version>/<id>.<version>.nupkg
base=${VEXLORA_NUGET_PACKAGES:-https://api.nuget.org/v3-flatcontainer}
package_id=microsoft.web.webview2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package=$work/$package_id.$version.nupkg
echo "Fetching the WebView2 SDK $version (NuGet package Microsoft.Web.WebView2)"
curl --fail --silent --show-error --location --retry 3 --connect-timeout 20 \
    --output "$package" "$base/$package_id/$version/$package_id.$version.nupkg"
actual=$(sha512sum "$package" | cut -d' ' -f1)
if [ "$actual" != "$sha512" ]; then
    echo "The WebView2 SDK package's SHA-512 is $actual, not the $sha512 pinned in $pin" >&2
    exit 1
fi
unzip -q -o -j "$package" build/native/include/WebView2.h LICENSE.txt -d "$work/files"
mkdir -p "$target"
cp "$work/files/WebView2.h" "$work/files/LICENSE.txt" "$target/"
echo "$sha512" >"$target/package.sha512"
echo "WebView2 SDK $version in $target"
