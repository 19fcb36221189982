#include "convert/decode.h"

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/tests/take_row.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using ddstest::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<int, 4>;

std::string fixture(const std::string& name) { return std::string(DDSTOOL_SOURCE_DIR) + "/convert/tests/data/" + name; }

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Rgba texel(const conv::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.row(y) + std::size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

struct Spot {
  std::uint32_t x, y;
  Rgba want;
};

struct DecodeCase {
  const char* file;
  std::uint32_t width, height;
  int tolerance;            // largest channel difference allowed against FILE.rgba (lossy formats only)
  std::vector<Spot> spots;  // exact texels that show the pixel mode's mapping
};

// file | width | height | tolerance vs the reference dump | spot texels
// References are Pillow's decoding (JPEG, lossy WebP, palette BMP/TIFF) or the texels the
// fixture's writer was given (see data/make_fixtures.sh).
const DecodeCase kCases[] = {
    {"png_rgba.png", 13, 11, 0, {{0, 0, {0, 0, 40, 0}}, {12, 10, {2, 34, 112, 238}}}},
    {"png_grey.png", 13, 11, 0, {{1, 0, {13, 13, 13, 255}}, {0, 1, {17, 17, 17, 255}}}},
    {"png_grey_alpha.png", 13, 11, 0, {{1, 0, {13, 13, 13, 46}}}},
    {"png_palette_trns.png", 13, 11, 0, {{0, 0, {255, 0, 0, 0}}, {1, 0, {0, 255, 0, 128}}, {3, 0, {250, 240, 10, 64}}}},
    {"png_rgba16.png", 13, 11, 0, {{0, 0, {0, 0, 40, 0}}}},
    {"jpeg_rgb.jpg", 13, 11, 2, {}},
    {"jpeg_grey.jpg", 13, 11, 2, {}},
    {"jpeg_cmyk.jpg", 13, 11, 2, {}},
    {"webp_lossless.webp", 13, 11, 0, {{0, 0, {0, 0, 40, 0}}, {1, 1, {22, 28, 47, 46}}}},
    {"webp_lossy.webp", 13, 11, 2, {}},
    {"webp_anim.webp", 13, 11, 0, {{0, 0, {0, 0, 40, 255}}}},
    {"gif_anim.gif", 13, 11, 0, {{0, 0, {0, 0, 0, 255}}, {1, 0, {0, 0, 0, 0}}, {2, 0, {5, 250, 5, 255}}}},
    // First frames that cover only part of the canvas, one of them interlaced.
    {"gif_offset.gif", 6, 7, 0, {{0, 0, {0, 0, 0, 0}}, {2, 1, {250, 0, 0, 255}}, {2, 2, {0, 200, 0, 255}}}},
    {"webp_anim_offset.webp", 6, 7, 0, {{1, 4, {0, 0, 0, 0}}, {2, 4, {3, 21, 79, 0}}, {4, 6, {47, 77, 107, 92}}}},
    {"bmp_rgb24.bmp", 13, 11, 0, {{12, 10, {2, 34, 112, 255}}}},
    {"bmp_pal8.bmp", 13, 11, 0, {}},
    {"tga_rgba.tga", 13, 11, 0, {{12, 10, {2, 34, 112, 238}}}},
    {"tga_rle.tga", 13, 11, 0, {{4, 2, {60, 30, 40, 255}}}},
    {"tiff_rgba_lzw.tif", 13, 11, 0, {{12, 10, {2, 34, 112, 238}}}},
    {"tiff_palette.tif", 13, 11, 0, {}},
    {"tiff_private_tag.tif", 13, 11, 0, {{12, 10, {2, 34, 112, 255}}}},
    // Associated alpha: stored premultiplied, expected straight (within rounding).
    {"tiff_assoc8.tif", 13, 11, 1, {{0, 0, {0, 0, 0, 0}}}},
    {"tiff_assoc16.tif", 13, 11, 1, {{0, 0, {0, 0, 0, 0}}}},
    {"psd_rgb8.psd", 13, 11, 0, {{12, 10, {2, 34, 112, 255}}}},
    {"psd_rgb16.psd", 13, 11, 0, {{12, 10, {2, 34, 112, 255}}}},
    // The largest entry wins: a 20x18 PNG over an 8x8 BMP, a 13x11 BMP over an 8x8 PNG.
    {"ico_png.ico", 20, 18, 0, {}},
    {"ico_bmp24.ico", 13, 11, 0, {{0, 0, {0, 0, 40, 0}}, {1, 0, {19, 5, 40, 255}}}},
    {"ico_bmp24_clrused.ico", 13, 11, 0, {{1, 0, {19, 5, 40, 255}}}},
    // Premultiplied half floats over a data window at (-2, 3): un-premultiplied, clamped.
    {"exr_rgba.exr", 7, 5, 1, {{0, 0, {0, 0, 0, 0}}, {1, 0, {85, 0, 255, 64}}, {3, 0, {170, 0, 255, 255}}}},
};

TEST(Decode, EveryFormatGivesItsReferenceTexels) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.file);
    const conv::DecodeResult r = conv::decode(fixture(c.file));
    ASSERT_TRUE(r) << r.error;
    const conv::RgbaImage& img = *r.image;
    ASSERT_EQ(img.width(), c.width);
    ASSERT_EQ(img.height(), c.height);

    const Bytes ref = read_all(fixture(std::string(c.file) + ".rgba"));
    ASSERT_EQ(ref.size(), img.size_bytes());
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const int d = std::abs(int(img.data()[i]) - int(ref[i]));
      if (d > worst) worst = d, worst_at = i;
    }
    EXPECT_LE(worst, c.tolerance) << "texel (" << worst_at / 4 % c.width << ", " << worst_at / 4 / c.width
                                  << ") channel " << worst_at % 4;
    for (const Spot& s : c.spots) EXPECT_EQ(texel(img, s.x, s.y), s.want) << "at (" << s.x << ", " << s.y << ")";
  }
}

// Each adaptor checks the header's size before it allocates: these headers claim far more
// than the limit over a few bytes of data.
TEST(Decode, SizeLimitIsCheckedFromTheHeader) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"too_large.png", "image too large: 100000x100000 exceeds 16384x16384 texels"},
      {"too_large.jpg", "image too large: 20000x20000 exceeds 16384x16384 texels"},
      {"too_large.webp", "image too large: 20000x20000 exceeds 16384x16384 texels"},
      {"too_large.tif", "image too large: 20000x20000 exceeds 16384x16384 texels"},
      {"too_large.gif", "image too large: 65535x65535 exceeds 16384x16384 texels"},
      {"too_large.exr", "image too large: 20000x20000 exceeds 16384x16384 texels"},
      {"too_large.bmp", "image too large: 20000x20000 exceeds 16384x16384 texels"},
      {"too_large.tga", "image too large: 65535x65535 exceeds 16384x16384 texels"},
      {"too_large.psd", "image too large: 30000x30000 exceeds 16384x16384 texels"},
      {"too_large.ico", "image too large: 20000x20000 exceeds 16384x16384 texels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const conv::DecodeResult r = conv::decode(fixture(c.file));
    EXPECT_FALSE(r.image.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

// A file cut in half must fail with its format's error, never decode as padding.
TEST(Decode, TruncatedFilesFailWithTheirFormatsError) {
  const struct {
    const char* file;
    const char* prefix;
  } cases[] = {
      {"png_rgba.png", "PNG: "},       {"png_rgba16.png", "PNG: "},   {"jpeg_rgb.jpg", "JPEG: "},
      {"jpeg_cmyk.jpg", "JPEG: "},     {"webp_lossy.webp", "WebP: "}, {"webp_anim.webp", "WebP: "},
      {"tiff_rgba_lzw.tif", "TIFF: "}, {"tiff_assoc8.tif", "TIFF: "}, {"gif_anim.gif", "GIF: "},
      {"exr_rgba.exr", "EXR: "},       {"bmp_rgb24.bmp", "BMP: "},    {"bmp_pal8.bmp", "BMP: "},
      {"tga_rgba.tga", "TGA: "},       {"tga_rle.tga", "TGA: "},      {"psd_rgb8.psd", "PSD: "},
      {"psd_rgb16.psd", "PSD: "},      {"ico_png.ico", "ICO: "},      {"ico_bmp24.ico", "ICO: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes bytes = read_all(fixture(c.file));
    ASSERT_GT(bytes.size(), 20u);
    bytes.resize(bytes.size() / 2);
    const std::string path = dir / c.file;  // keeps the extension: TGA needs it
    write_all(path, bytes);
    const conv::DecodeResult r = conv::decode(path);
    EXPECT_FALSE(r.image.has_value());
    EXPECT_EQ(r.error.rfind(c.prefix, 0), 0u) << r.error;
  }
}

// What a caller taking rows ends up with: the rows to the end, or their error.
struct Outcome {
  bool as_rows = false;
  std::string error;
  Bytes texels;
};
// In place, the rows are written where the caller says (next_row_into) but every third is
// handed out (next_row), so that each way follows the other.
Outcome through_rows(const std::string& path, bool in_place) {
  Outcome o;
  conv::OpenedImage opened = conv::open_image(path, true);
  if (!opened.rows) {
    o.error = opened.whole.error;
    if (opened.whole)
      o.texels.assign(opened.whole.image->data(), opened.whole.image->data() + opened.whole.image->size_bytes());
    return o;
  }
  o.as_rows = true;
  const std::size_t row_bytes = std::size_t(opened.rows->width()) * 4;
  o.texels.resize(row_bytes * opened.rows->height());
  for (std::uint32_t y = 0; y < opened.rows->height(); ++y) {
    if (!take_row(*opened.rows, o.texels.data() + y * row_bytes, in_place && y % 3 != 2)) {
      o.error = opened.rows->error();
      EXPECT_FALSE(o.error.empty()) << "the rows stopped without a reason";
      o.texels.clear();
      return o;
    }
  }
  return o;
}

// The offset of the first occurrence of marker in bytes.
std::size_t offset_of(const Bytes& bytes, const std::string& marker) {
  const Bytes m(marker.begin(), marker.end());
  const auto at = std::search(bytes.begin(), bytes.end(), m.begin(), m.end());
  EXPECT_NE(at, bytes.end()) << marker;
  return std::size_t(at - bytes.begin());
}

TEST(Decode, RowsGiveWhatTheWholeDecodeGives) {
  TempDir dir;
  struct Case {
    std::string name;
    Bytes bytes;
    bool rows;  // handed out as rows
  };
  std::vector<Case> cases;
  for (const char* f :
       {"jpeg_rgb.jpg", "jpeg_grey.jpg", "jpeg_cmyk.jpg", "png_rgba.png", "png_grey.png", "png_grey_alpha.png"})
    cases.push_back({f, read_all(fixture(f)), true});
  for (const char* f : {"png_palette_trns.png", "png_rgba16.png", "bmp_rgb24.bmp"})
    cases.push_back({f, read_all(fixture(f)), false});
  // Cut short inside the entropy-coded data: the rows fail part-way with libjpeg's error.
  for (const char* f : {"jpeg_rgb.jpg", "jpeg_cmyk.jpg"}) {
    Bytes b = read_all(fixture(f));
    b.resize(offset_of(b, "\xff\xda") + 40);
    cases.push_back({std::string("cut ") + f, b, true});
  }
  // A damaged stream under a right CRC: the rows stop undecided and libspng has the last word.
  Bytes damaged = read_all(fixture("png_rgba.png"));
  const std::size_t idat = offset_of(damaged, "IDAT");
  const std::uint32_t len =
      std::uint32_t(damaged[idat - 4]) << 24 | damaged[idat - 3] << 16 | damaged[idat - 2] << 8 | damaged[idat - 1];
  damaged[idat + 4 + len / 2] ^= 0x5A;
  const std::uint32_t crc = std::uint32_t(crc32(0, damaged.data() + idat, len + 4));
  for (int i = 0; i < 4; ++i) damaged[idat + 4 + len + i] = std::uint8_t(crc >> (24 - 8 * i));
  cases.push_back({"png with a damaged stream", damaged, true});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / std::to_string(i);
    file += fs::path(c.name).extension();  // the name says nothing else: the bytes decide
    const std::string path = file.string();
    write_all(path, c.bytes);
    const conv::DecodeResult whole = conv::decode(path);
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "written in place" : "handed out");
      const Outcome o = through_rows(path, in_place);
      EXPECT_EQ(o.as_rows, c.rows);
      EXPECT_EQ(o.error, whole.error);
      if (whole) {
        EXPECT_TRUE(o.texels == Bytes(whole.image->data(), whole.image->data() + whole.image->size_bytes()));
      }
    }
  }
}

TEST(Decode, HeaderTexelsOfTheCommonFormats) {
  // file | whether its header is read: then it declares the decoded texels
  const struct {
    const char* file;
    bool read;
  } cases[] = {
      {"png_rgba.png", true},  {"jpeg_rgb.jpg", true}, {"jpeg_cmyk.jpg", true},    {"gif_anim.gif", true},
      {"bmp_rgb24.bmp", true}, {"psd_rgb8.psd", true}, {"webp_lossy.webp", false}, {"tga_rgba.tga", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const conv::DecodeResult whole = conv::decode(fixture(c.file));
    ASSERT_TRUE(whole);
    conv::InputFile file;
    ASSERT_EQ(file.open(fixture(c.file)), "");
    const std::optional<std::uint64_t> said = conv::header_texels_of(file);
    ASSERT_EQ(said.has_value(), c.read);
    if (said) {
      EXPECT_EQ(*said, std::uint64_t(whole.image->width()) * whole.image->height());
    }
  }
  // A bottom-up and a top-down BMP; a JPEG whose frame header lies past large segments; and
  // bytes that say nothing.
  Bytes bmp = read_all(fixture("bmp_rgb24.bmp"));
  const std::int32_t h = std::int32_t(bmp[22] | bmp[23] << 8 | bmp[24] << 16 | bmp[25] << 24);
  const std::uint32_t w = bmp[18] | bmp[19] << 8 | bmp[20] << 16 | std::uint32_t(bmp[21]) << 24;
  const std::uint32_t flipped = std::uint32_t(-h);
  for (int i = 0; i < 4; ++i) bmp[22 + i] = std::uint8_t(flipped >> (8 * i));
  EXPECT_EQ(conv::header_texels(bmp.data(), bmp.size()), std::uint64_t(w) * std::uint64_t(h < 0 ? -h : h));
  Bytes jpeg = read_all(fixture("jpeg_rgb.jpg"));
  Bytes app = {0xFF, 0xE1, 0x7F, 0xFF};  // an APP1 segment of 32767 bytes
  app.resize(2 + 0x7FFF, 0);
  jpeg.insert(jpeg.begin() + 2, app.begin(), app.end());
  const conv::DecodeResult j = conv::decode_memory(jpeg.data(), jpeg.size());
  ASSERT_TRUE(j);
  EXPECT_EQ(conv::header_texels(jpeg.data(), jpeg.size()), std::uint64_t(j.image->width()) * j.image->height());
  // A GIF whose first frame reaches past its logical screen: the canvas holds the frame.
  Bytes gif = read_all(fixture("gif_offset.gif"));
  gif[6] = gif[8] = 4;
  const conv::DecodeResult g = conv::decode_memory(gif.data(), gif.size());
  ASSERT_TRUE(g);
  ASSERT_EQ(std::uint64_t(g.image->width()) * g.image->height(), 5u * 6u);
  EXPECT_EQ(conv::header_texels(gif.data(), gif.size()), 5u * 6u);
  for (const Bytes& nothing : {Bytes{}, Bytes{0x89, 'P', 'N', 'G'}, Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, Bytes(100, 7)})
    EXPECT_FALSE(conv::header_texels(nothing.data(), nothing.size()));
}

TEST(Decode, UnreadableInputsSayWhy) {
  TempDir dir;
  write_all(dir / "empty.png", {});
  const std::string text = "this is a text file, not an image at all\n";
  write_all(dir / "garbage.png", Bytes(text.begin(), text.end()));
  write_all(dir / "garbage.tga", Bytes(text.begin(), text.end()));
  fs::create_directory(dir / "folder.png");
  // A TGA is recognised by its extension only: under another name it is not an image.
  fs::copy_file(fixture("tga_rgba.tga"), dir / "tga_rgba.bin");
  // A sparse file: refused from its size, without being read into memory.
  write_all(dir / "huge.png", {0x89, 'P', 'N', 'G'});
  fs::resize_file(dir / "huge.png", std::uintmax_t(5) << 30);
  // Special files are refused at once: a FIFO without a writer would block the open, a
  // device would be read for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.png");
  // Only the signature is read before a file is refused: a regular file of zeros fails
  // without its gigabytes being read (sparse, so it costs no disk).
  write_all(dir / "zeros.png", Bytes(64, 0));
  fs::resize_file(dir / "zeros.png", std::uintmax_t(3) << 30);

  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {dir / "missing.png", "No such file or directory"},
      {dir / "empty.png", "empty file"},
      {dir / "folder.png", "Is a directory"},
      {dir / "garbage.png", "not a recognised image format"},
      {dir / "garbage.tga", "not a recognised image format"},
      {dir / "tga_rgba.bin", "not a recognised image format"},
      {dir / "huge.png", "file too large: over 4096 MiB"},
      {dir / "fifo.png", "not a regular file (a FIFO)"},
      {dir / "zero.png", "not a regular file (a character device)"},
      {dir / "zeros.png", "not a recognised image format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const conv::DecodeResult r = conv::decode(c.path);
    EXPECT_FALSE(r.image.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

// Files whose data ends early or contradicts their header, and files that reached undefined
// behaviour in the libraries or in our own checks (the sanitizer build aborts on those).
TEST(Decode, HostileFilesAreRefusedOrDecodedSoundly) {
  // file | error text, or empty when the file is valid | size of a valid file
  const struct {
    const char* file;
    const char* error;
    std::uint32_t width, height;
  } cases[] = {
      {"accept_truncated_bmp_neg_compression.bmp", "BMP: unknown compression 2147483648", 0, 0},
      {"accept_truncated_bmp_62B_16384x16384.bmp", "BMP: unknown compression 2147483648", 0, 0},
      {"fuzz_timeout_bmp_91B_31x5963776.bmp", "BMP: unknown compression 3892314112", 0, 0},
      {"ubsan_stb_bmp_abs_intmin.bmp", "BMP: invalid image size -1x-2147483648", 0, 0},
      {"accept_damaged_psd_rle_8389883x29.psd", "PSD: truncated pixel data", 0, 0},
      {"mem_resample_psd_1048576x29_17GB_at_1x1.psd", "PSD: truncated pixel data", 0, 0},
      {"ubsan_clang_float_cast_stb_psd_rgba_valid.psd", "", 37, 29},
      {"mem_resample_ring_png_4000x65535_68B.png", "PNG: image data too short for 4000x65535 (11 bytes)", 0, 0},
      {"mem_resample_ring_png_1x16777216_68B.png", "PNG: image data too short for 1x16777216 (11 bytes)", 0, 0},
      {"fuzz_oom_gif_134B_3328x54016.gif", "GIF: image data too short for a 3328x54016 frame", 0, 0},
      {"fuzz_oom_exr_691B_16777223x6.exr", "EXR: file too short for its 16777223x6 data window", 0, 0},
      {"fuzz_accept_tiff_726B_13x8388619_one_strip.tif",
       "TIFF: strip 1 of 762602 is missing or past the end of the file", 0, 0},
      {"accept_truncated_jpeg_cut_plus_eoi.jpg", "JPEG: Corrupt JPEG data: premature end of data segment", 0, 0},
      {"ubsan_exr_pointer_overflow_decode_exr_113.exr", "EXR: damaged header", 0, 0},
      {"output_injection_exr_newline_channel.exr", "EXR: Cannot read image file", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = fixture(std::string("hostile/") + c.file);
    const conv::DecodeResult r = conv::decode(path);
    if (*c.error) {
      EXPECT_FALSE(r.image.has_value());
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    } else {
      ASSERT_TRUE(r.image.has_value()) << r.error;
      EXPECT_EQ(r.image->width(), c.width);
      EXPECT_EQ(r.image->height(), c.height);
    }
  }
  // The EXR library's messages name the file, not a stand-in.
  const std::string exr = fixture("hostile/output_injection_exr_newline_channel.exr");
  EXPECT_NE(conv::decode(exr).error.find('"' + exr + '"'), std::string::npos);
}

// An EXR whose data window lies far from the origin: the frame buffer's base, shifted back by
// the window's corner, lies outside the address space, which the sanitizer build reports
// unless it is formed as an address.
TEST(Decode, ExrWindowFarFromTheOrigin) {
  TempDir dir;
  // The library keeps windows within half the int range; 32768 columns put the row at
  // 2^45 texels (2^48 bytes) from the origin, past any address.
  const int w = 32768, y = 1073741000;
  {
    Imf::Header header(Imath::Box2i({0, 0}, {w - 1, 0}), Imath::Box2i({0, y}, {w - 1, y}));
    header.compression() = Imf::ZIP_COMPRESSION;
    Imf::RgbaOutputFile out((dir / "far.exr").c_str(), header, Imf::WRITE_RGBA);
    std::vector<Imf::Rgba> row(w, Imf::Rgba(0.5f, 0.25f, 1.0f, 1.0f));
    out.setFrameBuffer(row.data(), 1, 0);  // every row from this one
    out.writePixels(1);
  }
  const conv::DecodeResult r = conv::decode(dir / "far.exr");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.image->width(), std::uint32_t(w));
  EXPECT_EQ(r.image->height(), 1u);
  EXPECT_EQ(texel(*r.image, w - 1, 0), (Rgba{128, 64, 255, 255}));
}

// A cut PackBits row, a row that unpacks past its width and a byte count that runs past the
// file: each is refused before the image is allocated, and the white matte of a file with
// alpha is taken out (a colour darker than the matte allows clamps to black, not a wrapped
// byte).
TEST(Decode, PsdPackBitsRowsAndMatte) {
  // A 2x1 PSD: channels, then per channel one PackBits row of counted bytes.
  auto psd = [](std::uint16_t channels, const std::vector<Bytes>& rows) {
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(channels),
               0,   0,   0,   1,   0, 0, 0, 2, 0, 8, 0, 3};
    for (int section = 0; section < 3; ++section) b.insert(b.end(), {0, 0, 0, 0});
    b.insert(b.end(), {0, 1});
    for (const Bytes& r : rows) b.insert(b.end(), {std::uint8_t(r.size() >> 8), std::uint8_t(r.size())});
    for (const Bytes& r : rows) b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  // Two literal bytes (header 1), or one byte repeated twice (header 255).
  const Bytes lit = {1, 200, 10}, rep = {255, 128};
  const struct {
    const char* name;
    Bytes file;
    const char* error;  // empty: decodes to want
    std::vector<Rgba> want;
  } cases[] = {
      {"rgb", psd(3, {lit, rep, rep}), "", {{200, 128, 128, 255}, {10, 128, 128, 255}}},
      {"rgba, matte out", psd(4, {lit, rep, rep, {255, 128}}), "", {{145, 1, 1, 128}, {0, 1, 1, 128}}},
      {"row too short", psd(3, {{0, 200}, rep, rep}), "PSD: damaged PackBits row", {}},
      {"row too long", psd(3, {{2, 1, 2, 3}, rep, rep}), "PSD: damaged PackBits row", {}},
      {"count past the row", psd(3, {{1, 200, 10, 0, 0}, rep, rep}), "PSD: damaged PackBits row", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const conv::DecodeResult r = conv::decode_memory(c.file.data(), c.file.size());
    if (*c.error) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error;
    for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(texel(*r.image, x, 0), c.want[x]) << x;
  }
  Bytes cut = psd(3, {lit, rep, rep});
  cut.resize(cut.size() - 1);
  EXPECT_EQ(conv::decode_memory(cut.data(), cut.size()).error, "PSD: truncated pixel data");
}

// The signature decides over the name: a PNG called .tga or .jpg is still a PNG.
TEST(Decode, SignatureWinsOverExtension) {
  TempDir dir;
  for (const char* name : {"really_png.tga", "really_png.jpg", "really_png"}) {
    SCOPED_TRACE(name);
    fs::copy_file(fixture("png_rgba.png"), dir / name);
    const conv::DecodeResult r = conv::decode(dir / name);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(texel(*r.image, 12, 10), (Rgba{2, 34, 112, 238}));
  }
  const Bytes tga = read_all(fixture("tga_rgba.tga"));
  EXPECT_FALSE(conv::decode_memory(tga.data(), tga.size()));
  EXPECT_TRUE(conv::decode_memory(tga.data(), tga.size(), "picture.TGA"));
}

// A 1x1 PNG whose colour profile inflates to 80 MiB: libspng keeps ancillary chunks in
// memory, so without a bound on them an 80 KiB file costs 80 MiB (or, scaled up, all of it).
TEST(Decode, PngAncillaryChunksAreBounded) {
  auto chunk = [](const char* kind, const Bytes& body) {
    Bytes out;
    out.reserve(body.size() + 12);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(body.size() >> shift));
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(kind[i]));
    out.insert(out.end(), body.begin(), body.end());
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(kind), 4), body.data(), uInt(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(crc >> shift));
    return out;
  };
  auto deflate = [](const Bytes& raw) {
    Bytes out(compressBound(uLong(raw.size())));
    uLongf n = uLongf(out.size());
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), uLong(raw.size()), 9), Z_OK);
    out.resize(n);
    return out;
  };
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto append = [&](const Bytes& b) { png.insert(png.end(), b.begin(), b.end()); };
  append(chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
  Bytes iccp = {'x', 0, 0};  // profile name, its terminator, compression method
  const Bytes bomb = deflate(Bytes(std::size_t(80) << 20, 0));
  iccp.insert(iccp.end(), bomb.begin(), bomb.end());
  append(chunk("iCCP", iccp));
  append(chunk("IDAT", deflate({0, 10, 20, 30, 40})));
  append(chunk("IEND", {}));

  const conv::DecodeResult r = conv::decode_memory(png.data(), png.size());
  EXPECT_FALSE(r.image.has_value());
  EXPECT_EQ(r.error, "PNG: reached chunk/cache limits");
}

// libjpeg and libtiff print warnings and errors to stderr unless told otherwise; in a
// batch of many files that is noise the user cannot act on, and the error text already
// says what failed.
TEST(Decode, LibrariesWriteNothingToStderr) {
  TempDir dir;
  // Two stray bytes before the first quantisation table: libjpeg warns and decodes on.
  Bytes jpeg = read_all(fixture("jpeg_rgb.jpg"));
  const std::uint8_t dqt[] = {0xFF, 0xDB};
  const auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(dqt), std::end(dqt));
  ASSERT_NE(at, jpeg.end());
  jpeg.insert(at, {0x12, 0x34});
  write_all(dir / "stray.jpg", jpeg);
  std::vector<std::pair<std::string, bool>> inputs = {{dir / "stray.jpg", true},
                                                      {fixture("tiff_private_tag.tif"), true}};
  for (const char* file : {"jpeg_rgb.jpg", "tiff_rgba_lzw.tif", "tiff_palette.tif", "gif_anim.gif", "png_rgba.png",
                           "webp_lossy.webp", "exr_rgba.exr"}) {
    Bytes bytes = read_all(fixture(file));
    bytes.resize(bytes.size() / 2);
    write_all(dir / file, bytes);
    inputs.emplace_back(dir / file, false);
  }
  testing::internal::CaptureStderr();
  std::vector<std::string> outcomes;
  for (const auto& [path, decodes] : inputs) {
    const conv::DecodeResult r = conv::decode(path);
    if (bool(r) != decodes) outcomes.push_back(path + ": " + (r ? "decoded" : r.error));
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(outcomes.empty()) << outcomes.front();
}

// Decoders run side by side in a batch: no library may keep its error text or state
// globally, so concurrent failures must each report their own cause.
TEST(Decode, ConcurrentDecodesKeepTheirOwnResults) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (const char* file : {"tiff_rgba_lzw.tif", "tga_rle.tga", "psd_rgb8.psd", "jpeg_rgb.jpg", "gif_anim.gif",
                           "exr_rgba.exr", "webp_anim.webp", "png_rgba16.png"}) {
    Bytes bytes = read_all(fixture(file));
    bytes.resize(bytes.size() / 2);
    paths.push_back(dir / file);
    write_all(paths.back(), bytes);
    expected.push_back(conv::decode(paths.back()).error);
    ASSERT_FALSE(expected.back().empty()) << file;
  }
  std::vector<std::string> seen(paths.size() * 8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < paths.size(); ++i) {
          const std::string e = conv::decode(paths[i]).error;
          if (e != expected[i]) seen[t * paths.size() + i] = e;
        }
    });
  for (std::thread& th : threads) th.join();
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], "") << paths[i % paths.size()] << " expected " << expected[i % paths.size()];
}

}  // namespace
