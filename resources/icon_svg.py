#!/usr/bin/python3
"""Writes icons/dds_converter.svg, the scalable form of icon.png (see make_icon.sh): the same
64x64 tile, bar and "DDS" with the letters as outlines of DejaVu Sans Bold, so the file draws
the same everywhere, whatever fonts the desktop has. Needs Debian's python3-fonttools."""
import sys
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
SIZE = 19.0  # pixels per em, as make_icon.sh's -pointsize at 72 dpi
TOP = 14.0   # make_icon.sh's -annotate +0+14 under -gravity north: the top of the ascent

font = TTFont(FONT)
scale = SIZE / font["head"].unitsPerEm
cmap, glyphs, hmtx = font.getBestCmap(), font.getGlyphSet(), font["hmtx"]
names = [cmap[ord(c)] for c in "DDS"]
width = sum(hmtx[n][0] for n in names) * scale
baseline = TOP + font["hhea"].ascent * scale

pen = SVGPathPen(glyphs, ntos=lambda v: ("%.2f" % v).rstrip("0").rstrip("."))
x = (64 - width) / 2
for n in names:
    # Font units grow upwards; the icon's y grows downwards.
    glyphs[n].draw(TransformPen(pen, (scale, 0, 0, -scale, x, baseline)))
    x += hmtx[n][0] * scale

out = sys.argv[1] if len(sys.argv) > 1 else "icons/dds_converter.svg"
with open(out, "w") as f:
    f.write(
        '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">\n'
        '  <rect x="2" y="2" width="59" height="59" rx="12" fill="#6366f1"/>\n'
        '  <rect x="12" y="44" width="39" height="6" rx="3" fill="#10b981"/>\n'
        f'  <path fill="#ffffff" d="{pen.getCommands()}"/>\n'
        "</svg>\n"
    )
