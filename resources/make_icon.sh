#!/usr/bin/env bash
# Draws icon.png, the window icon: a 64x64 rounded indigo tile with a white "DDS" and a
# green bar. Needs ImageMagick's convert and the DejaVu fonts.
set -euo pipefail
cd "$(dirname "$0")"
/usr/bin/convert -size 64x64 xc:none \
  -fill '#6366f1' -draw 'roundrectangle 2,2 61,61 12,12' \
  -fill '#10b981' -draw 'roundrectangle 12,44 51,50 3,3' \
  -fill white -font DejaVu-Sans-Bold -pointsize 19 -gravity north -annotate +0+14 'DDS' \
  -strip png32:icon.png

# The desktop's icon theme set (installed under share/icons/hicolor): the same drawing as a
# scalable file and rendered at the theme's sizes. Needs python3-fonttools and librsvg2-bin.
mkdir -p icons
/usr/bin/python3 icon_svg.py icons/dds_converter.svg
for px in 48 64 128 256; do
  rsvg-convert -w "$px" -h "$px" icons/dds_converter.svg -o "icons/dds_converter_$px.png"
done
