#!/usr/bin/env bash
# Fetches the WebView2 SDK header that the Windows program is compiled against: the NuGet package
# pinned in native/windows/webview2/sdk.pin, restored with NuGet's own client (dotnet), checked
# against the pinned SHA-512, of which only WebView2.h and its LICENSE.txt are kept, in
# .cache/webview2-sdk/<version>/ (git-ignored; the SDK is never committed). Does nothing when
# that folder already holds the pinned package's header.
set -euo pipefail
cd "$(dirname "$0")/.."

pin=native/windows/webview2/sdk.pin
version=$(sed -n 's/^version=//p' "$pin")
sha512=$(sed -n 's/^sha512=//p' "$pin")
target=.cache/webview2-sdk/$version

if [ -f "$target/WebView2.h" ] && [ "$(cat "$target/package.sha512" 2>/dev/null)" = "$sha512" ]; then
    exit 0
fi
if ! command -v dotnet >/dev/null; then
    echo "The Windows build needs the WebView2 SDK, fetched with the .NET SDK's dotnet command," \
        "which is not installed; install the .NET SDK, then run $0" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Fetching the WebView2 SDK $version (NuGet package Microsoft.Web.WebView2)"
dotnet restore native/windows/webview2/webview2-sdk.proj --packages "$work/packages" \
    "-p:WebView2SdkVersion=$version" "-p:BaseIntermediateOutputPath=$work/obj/" \
    "-p:MSBuildProjectExtensionsPath=$work/obj/" --verbosity quiet
package=$work/packages/microsoft.web.webview2/$version
actual=$(sha512sum "$package/microsoft.web.webview2.$version.nupkg" | cut -d' ' -f1)
if [ "$actual" != "$sha512" ]; then
    echo "The WebView2 SDK package's SHA-512 is $actual, not the $sha512 pinned in $pin" >&2
    exit 1
fi
mkdir -p "$target"
cp "$package/build/native/include/WebView2.h" "$package/LICENSE.txt" "$target/"
echo "$sha512" >"$target/package.sha512"
echo "WebView2 SDK $version in $target"
