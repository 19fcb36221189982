#!/usr/bin/env bash
# Seeds of the fuzz targets: the decoder fixtures, the hostile reproducers and small files of
# the variants the fixtures lack, written by ImageMagick. Run once from this directory; the
# files are kept in the repository (fuzzing adds what it finds to the same directories).
set -euo pipefail
cd "$(dirname "$0")"
data=../data
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for t in png jpeg gif webp tiff exr bmp tga psd ico header; do mkdir -p "$t"; done
convert -size 13x11 gradient:red-blue -alpha set -channel A -evaluate set 60% +channel "$tmp/src.png"
convert -size 13x11 plasma:fractal -seed 7 "$tmp/plasma.png"

cp "$data"/png_*.png "$data"/too_large.png "$data"/hostile/*.png png/
convert "$tmp/plasma.png" -interlace PNG png/png_interlaced.png
convert "$tmp/plasma.png" -colorspace Gray -depth 16 png/png_grey16.png
convert "$tmp/plasma.png" -colors 4 PNG8:png/png_palette_2bit.png
convert "$tmp/plasma.png" -transparent "$(convert "$tmp/plasma.png" -format '%[pixel:p{0,0}]' info:)" PNG24:png/png_rgb_trns.png
convert "$tmp/src.png" -define png:compression-level=0 png/png_stored.png

cp "$data"/jpeg_*.jpg "$data"/too_large.jpg "$data"/hostile/*.jpg jpeg/
convert "$tmp/plasma.png" -interlace JPEG -quality 80 jpeg/jpeg_progressive.jpg
convert "$tmp/plasma.png" -sampling-factor 2x2 -define jpeg:restart-interval=1 jpeg/jpeg_420_restart.jpg
convert "$tmp/plasma.png" -colorspace CMYK -interlace JPEG jpeg/jpeg_cmyk_progressive.jpg

cp "$data"/gif_*.gif "$data"/too_large.gif gif/
convert "$tmp/plasma.png" -interlace GIF gif/gif_interlaced.gif
convert "$tmp/src.png" gif/gif_transparent.gif

cp "$data"/webp_*.webp "$data"/too_large.webp webp/
convert "$tmp/src.png" -quality 70 webp/webp_lossy_alpha.webp

cp "$data"/tiff_*.tif "$data"/too_large.tif tiff/
convert "$tmp/plasma.png" -define tiff:tile-geometry=16x16 tiff/tiff_tiled.tif
convert "$tmp/plasma.png" -depth 16 -compress LZW tiff/tiff_rgb16_lzw.tif
convert "$tmp/plasma.png" -colorspace Gray -compress Zip tiff/tiff_grey_zip.tif
convert "$tmp/src.png" -interlace Plane tiff/tiff_planar_alpha.tif

cp "$data"/exr_*.exr "$data"/too_large.exr "$data"/hostile/*.exr exr/

cp "$data"/bmp_*.bmp "$data"/too_large.bmp "$data"/hostile/*.bmp bmp/
convert "$tmp/plasma.png" -monochrome BMP3:bmp/bmp_1bit.bmp
convert "$tmp/plasma.png" -colors 12 -compress RLE BMP3:bmp/bmp_rle8.bmp
convert "$tmp/src.png" BMP:bmp/bmp_v5_alpha.bmp

cp "$data"/tga_*.tga "$data"/too_large.tga tga/
convert "$tmp/plasma.png" -colorspace Gray tga/tga_grey.tga
convert "$tmp/plasma.png" -colors 16 -type Palette tga/tga_colourmapped.tga

cp "$data"/psd_*.psd "$data"/too_large.psd "$data"/hostile/*.psd psd/
convert "$tmp/src.png" -compress None psd/psd_rgba_raw.psd

cp "$data"/ico_*.ico "$data"/too_large.ico ico/
convert "$tmp/plasma.png" \( +clone -resize 8x8 \) ico/ico_two_sizes.ico

for f in png/png_rgba.png jpeg/jpeg_rgb.jpg gif/gif_anim.gif bmp/bmp_rgb24.bmp psd/psd_rgb8.psd \
         png/png_interlaced.png jpeg/jpeg_progressive.jpg bmp/bmp_1bit.bmp; do
  cp "$f" header/
done
