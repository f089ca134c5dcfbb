#!/usr/bin/env bash
# Renders icon.svg into the five icon files (three PNGs, the Windows .ico and the Apple .icns) and
# the other sizes of the Linux icon theme into hicolor/.
# Needs gdk-pixbuf's SVG loader (librsvg), ImageMagick and python3. Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 24 32 48 64 128 256 512 1024; do
  gdk-pixbuf-thumbnailer -s "$s" icon.svg "$tmp/$s.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
mkdir -p hicolor
for s in 16 24 48 64 512; do cp "$tmp/$s.png" "hicolor/${s}x${s}.png"; done
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/128.png" "$tmp/256.png" icon.ico
# ICNS: "icns", total length, then (type, length, PNG bytes) per size; PNG payloads are valid for
# these types.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b'icp4', 16), (b'icp5', 32), (b'icp6', 64), (b'ic07', 128), (b'ic08', 256), (b'ic09', 512), (b'ic10', 1024)]
body = b''
for kind, size in entries:
    data = open(f'{tmp}/{size}.png', 'rb').read()
    body += kind + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
