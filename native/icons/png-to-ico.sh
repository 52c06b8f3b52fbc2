#!/usr/bin/env bash
# Wraps a 256 x 256 PNG picture into an .ico file (one image, stored as PNG, as Windows has read
# them since Vista), so that the PNG stays the only source of the program icon.
# Usage: png-to-ico.sh <in.png> <out.ico>
set -euo pipefail
in=$1
out=$2
size=$(stat -c %s "$in")
# Little-endian bytes of a 32-bit number, as printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
{
    # ICONDIR: reserved, type 1 (icon), one image.
    printf '\x00\x00\x01\x00\x01\x00'
    # ICONDIRENTRY: width and height 0 (= 256), no palette, reserved, 1 plane, 32 bits per pixel,
    # the image's size, and its offset behind these 22 bytes.
    printf '\x00\x00\x00\x00\x01\x00\x20\x00'
    printf "$(le32 "$size")$(le32 22)"
    cat "$in"
} >"$out.tmp"
mv "$out.tmp" "$out"
