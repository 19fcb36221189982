#!/bin/sh
# Regenerates the decoder test fixtures in this folder: small real files written by Pillow,
# ImageMagick and a few hand-written encoders (16-bit PNG, ICO, associated-alpha TIFF, EXR,
# and the headers that lie about their size). Beside each decodable file, NAME.rgba holds
# the texels the decoder must produce (8-bit R,G,B,A, top row first): Pillow's own decoding
# for the lossy and converted formats, otherwise the source texels the writer was given.
# Needs Debian's python3-pil and imagemagick.
set -eu
cd "$(dirname "$0")"
PY=/usr/bin/python3

$PY - <<'EOF'
import struct, zlib
from PIL import Image

W, H = 13, 11  # odd and non-square: row padding and transposition show

def pattern(w, h, alpha=True, seed=0):
    px = []
    for y in range(h):
        for x in range(w):
            r = (x * 19 + y * 3 + seed) & 255
            g = (y * 23 + x * 5 + seed * 7) & 255
            b = (x * y * 7 + 40 + seed * 13) & 255
            a = (x * 17 + y * 29) % 256 if alpha else 255
            px.append((r, g, b, a))
    return px

def image(mode, w, h, data):
    im = Image.new(mode, (w, h))
    im.putdata(data)
    return im

def write_ref(name, im_or_px, w=None, h=None):
    if isinstance(im_or_px, Image.Image):
        data = im_or_px.convert('RGBA').tobytes()
    else:
        data = bytes(c for p in im_or_px for c in p)
    with open(name + '.rgba', 'wb') as f:
        f.write(data)

def pillow_ref(name):
    with Image.open(name) as im:
        im.seek(0)
        write_ref(name, im.convert('RGBA'))

rgba = pattern(W, H)
opaque = pattern(W, H, alpha=False)

# PNG: RGBA, grey, grey+alpha, palette with tRNS (written by Pillow).
image('RGBA', W, H, rgba).save('png_rgba.png'); write_ref('png_rgba.png', rgba)
grey = [(x * 13 + y * 17) & 255 for y in range(H) for x in range(W)]
image('L', W, H, grey).save('png_grey.png'); write_ref('png_grey.png', [(g, g, g, 255) for g in grey])
la = [(g, (g * 3 + 7) & 255) for g in grey]
image('LA', W, H, la).save('png_grey_alpha.png'); write_ref('png_grey_alpha.png', [(g, g, g, a) for g, a in la])
pal = Image.new('P', (W, H))
pal.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 240, 10])
idx = [(x + 2 * y) % 4 for y in range(H) for x in range(W)]
pal.putdata(idx)
trns = [0, 128, 255, 64]
pal.save('png_palette_trns.png', transparency=bytes(trns))
cols = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (250, 240, 10)]
write_ref('png_palette_trns.png', [cols[i] + (trns[i],) for i in idx])

# PNG, 16-bit RGBA (hand-written: Pillow cannot). The low bytes differ from the high ones,
# so a decoder that takes the wrong byte shows; libspng keeps the high byte.
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
def png16(w, h, px16):
    raw = b''.join(b'\0' + b''.join(struct.pack('>4H', *px16[y * w + x]) for x in range(w)) for y in range(h))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
px16 = [tuple((c << 8) | ((c * 7 + 100) & 255) for c in p) for p in rgba]
open('png_rgba16.png', 'wb').write(png16(W, H, px16))
write_ref('png_rgba16.png', [tuple(v >> 8 for v in p) for p in px16])

# JPEG: RGB, grey and Adobe CMYK; the reference is Pillow's decoding.
image('RGB', W, H, [p[:3] for p in opaque]).save('jpeg_rgb.jpg', quality=90); pillow_ref('jpeg_rgb.jpg')
image('L', W, H, grey).save('jpeg_grey.jpg', quality=90); pillow_ref('jpeg_grey.jpg')
cmyk = [(p[0], p[1], p[2], (p[0] + p[2]) // 3) for p in opaque]
image('CMYK', W, H, cmyk).save('jpeg_cmyk.jpg', quality=95); pillow_ref('jpeg_cmyk.jpg')

# WebP: lossless RGBA (exact keeps the colour under zero alpha), lossy, and an animation
# whose second frame differs from the first.
image('RGBA', W, H, rgba).save('webp_lossless.webp', lossless=True, exact=True); write_ref('webp_lossless.webp', rgba)
image('RGB', W, H, [p[:3] for p in opaque]).save('webp_lossy.webp', quality=80); pillow_ref('webp_lossy.webp')
f1 = image('RGBA', W, H, opaque)
f2 = image('RGBA', W, H, pattern(W, H, alpha=False, seed=90))
f1.save('webp_anim.webp', save_all=True, append_images=[f2], lossless=True, duration=100)
write_ref('webp_anim.webp', opaque)

# GIF: two frames, the first with transparent index 3; frame 2 covers it entirely.
def gif_frame(seed):
    im = Image.new('P', (W, H))
    im.putpalette([0, 0, 0, 255, 255, 255, 200, 30, 60, 10, 20, 30, 40, 150, 220, 90, 90, 0, 5, 250, 5, 128, 0, 128])
    im.putdata([(x * 3 + y * 5 + seed) % 8 for y in range(H) for x in range(W)])
    return im
g1, g2 = gif_frame(0), gif_frame(3)
g1.save('gif_anim.gif', save_all=True, append_images=[g2], transparency=3, optimize=False, duration=100, loop=0)
gpal = [(0, 0, 0), (255, 255, 255), (200, 30, 60), (10, 20, 30), (40, 150, 220), (90, 90, 0), (5, 250, 5), (128, 0, 128)]
write_ref('gif_anim.gif', [(0, 0, 0, 0) if i == 3 else gpal[i] + (255,) for i in g1.getdata()])

# GIF, hand-written: an interlaced first frame smaller than the screen, at (2, 1), with
# transparent index 1. The LZW stream sends a clear code before every index, so codes stay
# 3 bits wide and no encoder is needed.
def gif_offset():
    fw, fh, sw, sh = 3, 5, 6, 7
    colours = [(250, 0, 0), (0, 0, 0), (0, 200, 0), (20, 40, 240)]
    idx = [[(x + 2 * y) % 4 for x in range(fw)] for y in range(fh)]
    order = [r for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for r in range(start, fh, step)]
    codes = []
    for r in order:
        for v in idx[r]:
            codes += [4, v]
    codes.append(5)
    bits = acc = 0
    stream = bytearray()
    for c in codes:
        acc |= c << bits; bits += 3
        while bits >= 8:
            stream.append(acc & 255); acc >>= 8; bits -= 8
    if bits:
        stream.append(acc & 255)
    blocks = b''.join(bytes([len(stream[i:i + 255])]) + stream[i:i + 255] for i in range(0, len(stream), 255)) + b'\0'
    out = (b'GIF89a' + struct.pack('<HHBBB', sw, sh, 0x81, 0, 0) + b''.join(bytes(c) for c in colours) +
           b'\x21\xf9\x04\x01\x00\x00\x01\x00' +  # graphic control: transparent index 1
           b'\x2c' + struct.pack('<HHHHB', 2, 1, fw, fh, 0x40) + b'\x02' + blocks + b';')
    ref = [(0, 0, 0, 0)] * (sw * sh)
    for y in range(fh):
        for x in range(fw):
            v = idx[y][x]
            ref[(y + 1) * sw + x + 2] = (0, 0, 0, 0) if v == 1 else colours[v] + (255,)
    return out, ref
data, ref = gif_offset()
open('gif_offset.gif', 'wb').write(data); write_ref('gif_offset.gif', ref)

# BMP (24-bit and 8-bit palette) and TGA (raw and run-length), by Pillow.
image('RGB', W, H, [p[:3] for p in opaque]).save('bmp_rgb24.bmp'); write_ref('bmp_rgb24.bmp', opaque)
pal.convert('RGB').quantize(4).save('bmp_pal8.bmp'); pillow_ref('bmp_pal8.bmp')
image('RGBA', W, H, rgba).save('tga_rgba.tga'); write_ref('tga_rgba.tga', rgba)
runs = [((x // 4) * 60, 30, y * 20, 255) for y in range(H) for x in range(W)]  # runs of 4 equal texels
image('RGBA', W, H, runs).save('tga_rle.tga', compression='tga_rle'); write_ref('tga_rle.tga', runs)

# TIFF: RGBA with unassociated alpha (LZW) and a palette image, by Pillow.
image('RGBA', W, H, rgba).save('tiff_rgba_lzw.tif', compression='tiff_lzw'); write_ref('tiff_rgba_lzw.tif', rgba)
pal.convert('RGB').quantize(4).save('tiff_palette.tif'); pillow_ref('tiff_palette.tif')

# TIFF with associated (premultiplied) alpha, hand-written, 8 and 16 bits per sample.
# Alpha is 0 or at least 128, so that un-premultiplying recovers the colour within 1.
def tiff(w, h, bps, samples, extra, pixels, claimed=None, private_tag=False):
    photometric = 2 if samples >= 3 else 1
    bpc = bps // 8
    data = b''.join(struct.pack('<' + 'BH'[bpc - 1] * samples, *p) for p in pixels)
    strip_bytes = claimed if claimed is not None else len(data)
    entries = []
    extra_blob = b''
    # Values that do not fit in 4 bytes follow the pixel data.
    bits_off = 8 + len(data)
    tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, samples, None), (259, 3, 1, 1), (262, 3, 1, photometric),
            (273, 4, 1, 8), (277, 3, 1, samples), (278, 4, 1, h), (279, 4, 1, strip_bytes), (284, 3, 1, 1)]
    if extra is not None:
        tags.append((338, 3, 1, extra))
    if private_tag:
        tags.append((65000, 4, 1, 7))  # unknown to libtiff, which warns about it
    bits = struct.pack('<%dH' % samples, *([bps] * samples))
    if samples <= 2:
        tags[2] = (258, 3, samples, struct.unpack('<I', bits.ljust(4, b'\0'))[0])
        ifd_off = bits_off
    else:
        tags[2] = (258, 3, samples, bits_off)
        extra_blob = bits
        ifd_off = bits_off + len(bits)
    ifd_off += ifd_off & 1
    out = b'II*\0' + struct.pack('<I', ifd_off) + data + extra_blob
    out = out.ljust(ifd_off, b'\0')
    out += struct.pack('<H', len(tags))
    for tag, typ, count, value in tags:
        if typ == 3 and count == 1:
            out += struct.pack('<HHIHH', tag, typ, count, value, 0)
        else:
            out += struct.pack('<HHII', tag, typ, count, value)
    return out + struct.pack('<I', 0)

assoc_src = [(p[0], p[1], p[2], 0 if p[3] < 64 else max(128, p[3])) for p in rgba]
assoc_ref = [(0, 0, 0, 0) if p[3] == 0 else p for p in assoc_src]
pm8 = [tuple(round(c * p[3] / 255) for c in p[:3]) + (p[3],) for p in assoc_src]
open('tiff_assoc8.tif', 'wb').write(tiff(W, H, 8, 4, 1, pm8)); write_ref('tiff_assoc8.tif', assoc_ref)
pm16 = [tuple(round(c * 257 * p[3] / 255) for c in p[:3]) + (p[3] * 257,) for p in assoc_src]
open('tiff_assoc16.tif', 'wb').write(tiff(W, H, 16, 4, 1, pm16)); write_ref('tiff_assoc16.tif', assoc_ref)
open('tiff_private_tag.tif', 'wb').write(tiff(W, H, 8, 3, None, [p[:3] for p in opaque], private_tag=True))
write_ref('tiff_private_tag.tif', opaque)

# PSD (the merged image), by ImageMagick: 8-bit run-length and 16-bit raw, both RGB.
image('RGB', W, H, [p[:3] for p in opaque]).save('psd_src.png')
write_ref('psd_rgb8.psd', opaque)
write_ref('psd_rgb16.psd', opaque)

# ICO, hand-written: a small 24-bit BMP entry beside a larger PNG entry, and a small PNG
# entry beside a larger 24-bit BMP entry whose AND mask makes every third texel transparent.
def bmp_entry(w, h, px, mask):
    row = ((w * 24 + 31) // 32) * 4
    mrow = ((w + 31) // 32) * 4
    xor = b''.join(b''.join(bytes((p[2], p[1], p[0])) for p in px[y * w:(y + 1) * w]).ljust(row, b'\0')
                   for y in reversed(range(h)))
    andm = b''
    for y in reversed(range(h)):
        bits = bytearray(mrow)
        for x in range(w):
            if mask(x, y):
                bits[x >> 3] |= 0x80 >> (x & 7)
        andm += bytes(bits)
    return struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, 24, 0, len(xor) + len(andm), 0, 0, 0, 0) + xor + andm
def png_bytes(im):
    import io
    b = io.BytesIO(); im.save(b, 'PNG'); return b.getvalue()
def ico(entries):  # (w, h, bpp, payload)
    out = struct.pack('<HHH', 0, 1, len(entries))
    off = 6 + 16 * len(entries)
    for w, h, bpp, payload in entries:
        out += struct.pack('<BBBBHHII', w & 255, h & 255, 0, 0, 1, bpp, len(payload), off)
        off += len(payload)
    return out + b''.join(e[3] for e in entries)
small = pattern(8, 8, alpha=False, seed=5)
big = pattern(20, 18, seed=9)
open('ico_png.ico', 'wb').write(ico([(8, 8, 24, bmp_entry(8, 8, small, lambda x, y: False)),
                                     (20, 18, 32, png_bytes(image('RGBA', 20, 18, big)))]))
write_ref('ico_png.ico', big)
masked = lambda x, y: (x + y) % 3 == 0
open('ico_bmp24.ico', 'wb').write(ico([(8, 8, 32, png_bytes(image('RGBA', 8, 8, small))),
                                       (W, H, 24, bmp_entry(W, H, opaque, masked))]))
write_ref('ico_bmp24.ico', [p[:3] + (0 if masked(i % W, i // W) else 255,) for i, p in enumerate(opaque)])
# The same with a colour count in the 24-bit entry's header, which some writers fill in
# although no colour table precedes the pixels.
entry = bmp_entry(W, H, opaque, masked)
entry = entry[:32] + struct.pack('<I', 16) + entry[36:]
open('ico_bmp24_clrused.ico', 'wb').write(ico([(W, H, 24, entry)]))
write_ref('ico_bmp24_clrused.ico', [p[:3] + (0 if masked(i % W, i // W) else 255,) for i, p in enumerate(opaque)])

# EXR, hand-written: uncompressed half RGBA, premultiplied, with a data window that does
# not start at the origin; some colours exceed 1 and are clamped.
def attr(name, typ, value):
    return name.encode() + b'\0' + typ.encode() + b'\0' + struct.pack('<i', len(value)) + value
def exr(x0, y0, w, h, pixels, lie=None):
    chl = b''.join(c.encode() + b'\0' + struct.pack('<iB3xii', 1, 0, 1, 1) for c in 'ABGR') + b'\0'
    box = struct.pack('<iiii', x0, y0, x0 + w - 1, y0 + h - 1)
    window = box if lie is None else struct.pack('<iiii', 0, 0, lie[0] - 1, lie[1] - 1)
    header = (b'v/1\x01' + struct.pack('<I', 2) + attr('channels', 'chlist', chl) +
              attr('compression', 'compression', b'\0') + attr('dataWindow', 'box2i', window) +
              attr('displayWindow', 'box2i', window) + attr('lineOrder', 'lineOrder', b'\0') +
              attr('pixelAspectRatio', 'float', struct.pack('<f', 1)) +
              attr('screenWindowCenter', 'v2f', struct.pack('<ff', 0, 0)) +
              attr('screenWindowWidth', 'float', struct.pack('<f', 1)) + b'\0')
    if lie is not None:
        return header
    lines = []
    for y in range(h):
        row = pixels[y * w:(y + 1) * w]
        body = b''.join(struct.pack('<%de' % w, *[p[ci] for p in row]) for ci in (3, 2, 1, 0))
        lines.append(struct.pack('<ii', y0 + y, len(body)) + body)
    table_end = len(header) + 8 * h
    offsets, pos = [], table_end
    for line in lines:
        offsets.append(pos); pos += len(line)
    return header + b''.join(struct.pack('<Q', o) for o in offsets) + b''.join(lines)
half = lambda v: struct.unpack('<e', struct.pack('<e', v))[0]
ew, eh = 7, 5
straight = [((x + 1) / 6.0, y / 4.0, 1.3 - x * 0.1, [0.0, 0.25, 0.5, 1.0][(x + y) % 4]) for y in range(eh) for x in range(ew)]
stored = [tuple(half(c * s[3]) for c in s[:3]) + (half(s[3]),) for s in straight]
open('exr_rgba.exr', 'wb').write(exr(-2, 3, ew, eh, stored))
to8 = lambda v: 0 if not v > 0 else 255 if v >= 1 else int(v * 255 + 0.5)
write_ref('exr_rgba.exr', [tuple(to8(c / p[3] if p[3] > 0 else c) for c in p[:3]) + (to8(p[3]),) for p in stored])

# Headers that claim more texels than the limit allows, over almost no data.
open('too_large.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100000, 100000, 8, 6, 0, 0, 0)) + chunk(b'IEND', b''))
open('too_large.gif', 'wb').write(b'GIF89a' + struct.pack('<HHBBB', 65535, 65535, 0, 0, 0) + b';')
open('too_large.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 54, 0, 0, 54) + struct.pack('<IiiHHIIiiII', 40, 20000, 20000, 1, 24, 0, 0, 0, 0, 0, 0))
open('too_large.tga', 'wb').write(struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, 65535, 65535, 32, 8) + b'\0' * 16)
open('too_large.psd', 'wb').write(b'8BPS' + struct.pack('>H6xHIIHH', 1, 3, 30000, 30000, 8, 3) + b'\0' * 14)
open('too_large.tif', 'wb').write(tiff(20000, 20000, 8, 3, None, [(1, 2, 3)], claimed=1200000000))
open('too_large.exr', 'wb').write(exr(0, 0, 1, 1, None, lie=(20000, 20000)))
open('too_large.ico', 'wb').write(ico([(0, 0, 24, struct.pack('<IiiHHIIiiII', 40, 20000, 40000, 1, 24, 0, 0, 0, 0, 0, 0))]))
# JPEG: a real file whose frame header (SOF0) says 20000 x 20000.
j = bytearray(open('jpeg_grey.jpg', 'rb').read())
sof = j.index(b'\xff\xc0')
j[sof + 5:sof + 9] = struct.pack('>HH', 20000, 20000)
open('too_large.jpg', 'wb').write(bytes(j))
# WebP: an animation canvas of 20000 x 20000 holding one 1 x 1 lossless frame.
import io
b = io.BytesIO(); Image.new('RGBA', (1, 1), (1, 2, 3, 255)).save(b, 'WEBP', lossless=True)
vp8l = b.getvalue()[12:]  # the VP8L chunk of the simple file
def riff_chunk(kind, body):
    return kind + struct.pack('<I', len(body)) + body + (b'\0' if len(body) & 1 else b'')
u24 = lambda v: struct.pack('<I', v)[:3]
body = (b'WEBP' + riff_chunk(b'VP8X', bytes([0x12, 0, 0, 0]) + u24(20000 - 1) + u24(20000 - 1)) +
        riff_chunk(b'ANIM', struct.pack('<IH', 0, 0)) +
        riff_chunk(b'ANMF', u24(0) + u24(0) + u24(0) + u24(0) + u24(100) + b'\0' + vp8l))
open('too_large.webp', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
# WebP: a 6 x 7 animation canvas whose first frame is 3 x 3 at (2, 4) (offsets are stored
# halved); the rest of the canvas is transparent.
fpx = pattern(3, 3, seed=3)
b = io.BytesIO(); image('RGBA', 3, 3, fpx).save(b, 'WEBP', lossless=True, exact=True)
frame = b.getvalue()[12:]
body = (b'WEBP' + riff_chunk(b'VP8X', bytes([0x12, 0, 0, 0]) + u24(6 - 1) + u24(7 - 1)) +
        riff_chunk(b'ANIM', struct.pack('<IH', 0, 0)) +
        riff_chunk(b'ANMF', u24(1) + u24(2) + u24(3 - 1) + u24(3 - 1) + u24(100) + b'\0' + frame))
open('webp_anim_offset.webp', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
ref = [(0, 0, 0, 0)] * 42
for y in range(3):
    for x in range(3):
        ref[(y + 4) * 6 + x + 2] = fpx[y * 3 + x]
write_ref('webp_anim_offset.webp', ref)
EOF

convert psd_src.png -compress RLE psd_rgb8.psd
convert psd_src.png -depth 16 -compress None psd_rgb16.psd
rm -f psd_src.png
