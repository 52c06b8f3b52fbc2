#!/usr/bin/env bash
# Makes the program's .ico file from the 256 x 256 PNG picture, so that the PNG stays the only
# source of the program icon: one image for each size Windows shows the icon at (16, 24, 32 and
# 48 pixels in title bars, the taskbar, lists and Explorer's views at the usual scales, 256 in its
# large views), each scaled down from the source by ImageMagick rather than by Windows at run
# time. The 256 image is stored as PNG, the others as bitmaps, as Windows expects.
# Usage: png-to-ico.sh <in.png> <out.ico>
set -euo pipefail
in=$1
out=$2
convert "$in" -strip -define icon:auto-resize=256,48,32,24,16 "ICO:$out.tmp"
mv "$out.tmp" "$out"
