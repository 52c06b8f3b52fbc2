#!/usr/bin/env bash
# Renders every icon of the bundle from source.svg (needs ImageMagick and python3). The outputs are
# checked in; run this again only when the picture changes. The Windows program's icon.ico is made
# by the build from icon.png (png-to-ico.sh).
set -euo pipefail
cd "$(dirname "$0")"
render() { convert -background none -density 384 source.svg -resize "$1x$1" "PNG32:$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 256 icon.png
render 512 icns-512.png
render 1024 icns-1024.png
# An .icns file is a list of (type, length, PNG data) blocks after an 'icns' header.
python3 - <<'PY'
import struct
blocks = b""
for kind, name in [(b"ic07", "128x128.png"), (b"ic08", "icon.png"), (b"ic09", "icns-512.png"),
                   (b"ic10", "icns-1024.png")]:
    data = open(name, "rb").read()
    blocks += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(blocks) + 8) + blocks)
PY
rm icns-512.png icns-1024.png
