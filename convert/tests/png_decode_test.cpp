// The libdeflate PNG decoder against libspng: the same texels for every file it accepts, and
// every file it should not take left to libspng.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "convert/decode_formats.h"
#include "convert/png_decode.h"
#include "convert/tests/take_row.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, std::uint32_t(data.size()));
  const std::size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, std::uint32_t(crc32(0, png.data() + at, uInt(data.size() + 4))));
}

// Recomputes the CRC of every chunk that still fits in the file, so that mutations reach the
// code behind the CRC check.
void fix_crcs(Bytes& png) {
  std::size_t off = 8;
  while (off + 12 <= png.size()) {
    const std::uint32_t len = std::uint32_t(png[off]) << 24 | png[off + 1] << 16 | png[off + 2] << 8 | png[off + 3];
    if (len > png.size() - off - 12) return;
    const std::uint32_t crc = std::uint32_t(crc32(0, png.data() + off + 4, uInt(len + 4)));
    for (int i = 0; i < 4; ++i) png[off + 8 + len + i] = std::uint8_t(crc >> (24 - 8 * i));
    off += std::size_t(len) + 12;
  }
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filtered scanlines of raw samples, row y filtered with filter(y).
Bytes filtered(const Bytes& raw, std::uint32_t w, std::uint32_t h, unsigned bpp,
               const std::function<int(std::uint32_t)>& filter) {
  const std::size_t len = std::size_t(w) * bpp;
  Bytes out;
  const Bytes zero(len, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = &raw[y * len];
    const std::uint8_t* up = y ? &raw[(y - 1) * len] : zero.data();
    const int f = filter(y);
    out.push_back(std::uint8_t(f));
    for (std::size_t i = 0; i < len; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
      const int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
      out.push_back(std::uint8_t(row[i] - pred));
    }
  }
  return out;
}

struct PngShape {
  std::uint32_t w = 8, h = 8;
  int colour = 6;  // PNG colour type
  int depth = 8;
  int interlace = 0;
  std::function<int(std::uint32_t)> filter = [](std::uint32_t y) { return int(y % 5); };
  std::size_t idat_split = 0;  // 0: one IDAT chunk
  bool trns = false;
  bool text_chunk = false;  // an ancillary chunk before the image data
  int zlib_level = 6;
  unsigned seed = 1;
  std::function<void(Bytes&)> scan_edit;             // applied to the filtered scanlines before compression
  std::vector<std::pair<std::string, Bytes>> after;  // chunks between the image data and IEND
};

unsigned channels_of(int colour) { return colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

Bytes make_png(const PngShape& s, Bytes* stream_out = nullptr) {
  const unsigned bpp = channels_of(s.colour) * unsigned(s.depth / 8);
  std::mt19937 rng(s.seed);
  Bytes raw(std::size_t(s.w) * s.h * bpp);
  // Smooth with noise, so that every filter meets real neighbours.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::uint8_t((i * 7 / bpp) % 200 + rng() % 40);
  Bytes scan = filtered(raw, s.w, s.h, bpp, s.filter);
  if (s.scan_edit) s.scan_edit(scan);
  uLongf zlen = compressBound(uLong(scan.size()));
  Bytes z(zlen);
  EXPECT_EQ(compress2(z.data(), &zlen, scan.data(), uLong(scan.size()), s.zlib_level), Z_OK);
  z.resize(zlen);
  if (stream_out) *stream_out = z;

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, s.w);
  put32(ihdr, s.h);
  ihdr.insert(ihdr.end(), {std::uint8_t(s.depth), std::uint8_t(s.colour), 0, 0, std::uint8_t(s.interlace)});
  chunk(png, "IHDR", ihdr);
  if (s.text_chunk) chunk(png, "tEXt", Bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  if (s.colour == 3) chunk(png, "PLTE", Bytes(3 * 256, 7));
  if (s.trns) chunk(png, "tRNS", s.colour == 2 ? Bytes{0, 1, 0, 2, 0, 3} : Bytes{0, 5});
  const std::size_t step = s.idat_split ? s.idat_split : z.size();
  for (std::size_t at = 0; at < z.size(); at += step)
    chunk(png, "IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + step)));
  for (const auto& [type, data] : s.after) chunk(png, type.c_str(), data);
  chunk(png, "IEND", {});
  return png;
}

// The whole decode and libspng agree: either it declines, or both decode to the same texels; the
// same for the whole decode's rows. And the decoder the converter calls, which takes the whole
// decode when it can, is libspng to the byte, errors included, but for a file whose image data
// is too short for its header, which it refuses before either decoder allocates the image.
void expect_agreement(const Bytes& png, bool whole_must_accept) {
  const conv::DecodeResult ref = conv::decode_png_spng(png.data(), png.size());
  const conv::DecodeResult used = conv::decode_png(png.data(), png.size());
  ASSERT_EQ(bool(used), bool(ref)) << used.error;
  if (used.error.rfind("PNG: image data too short for ", 0) != 0) {
    EXPECT_EQ(used.error, ref.error);
  }
  if (ref) {
    ASSERT_EQ(used.image->size_bytes(), ref.image->size_bytes());
    ASSERT_EQ(std::memcmp(used.image->data(), ref.image->data(), ref.image->size_bytes()), 0);
  }
  const auto whole = conv::decode_png_whole(png.data(), png.size());
  if (whole_must_accept) {
    ASSERT_TRUE(whole && whole->image) << "declined a file it should take";
  }
  // In the file's own bytes: the same answer, and a file it declines left as it was for
  // libspng.
  Bytes own = png;
  const auto in_place = conv::decode_png_whole_in_place(own.data(), own.size());
  ASSERT_EQ(in_place.has_value(), whole.has_value());
  if (!in_place) {
    EXPECT_TRUE(own == png) << "declined, but the file's bytes were not put back";
  } else {
    ASSERT_TRUE(in_place->image);
    ASSERT_EQ(std::memcmp(in_place->image->data(), whole->image->data(), whole->image->size_bytes()), 0);
  }
  // As rows, one at a time: they either stop, leaving the file to the whole decode, or are
  // libspng's texels to the last row; and a file the whole decode takes, they take to the end.
  if (std::unique_ptr<conv::ImageRows> rows = conv::png_rows(png.data(), png.size())) {
    Bytes texels;
    bool complete = true;
    for (std::uint32_t y = 0; y < rows->height() && complete; ++y) {
      const std::uint8_t* row = rows->next_row();
      complete = row != nullptr;
      if (row) texels.insert(texels.end(), row, row + std::size_t(rows->width()) * 4);
    }
    EXPECT_TRUE(rows->error().empty()) << "the rows gave an error of their own";
    if (whole) {
      EXPECT_TRUE(complete) << "the rows stopped on a file the whole decode takes";
    }
    if (complete) {
      ASSERT_TRUE(ref) << "the rows decoded a file libspng refuses: " << ref.error;
      ASSERT_EQ(texels.size(), ref.image->size_bytes());
      ASSERT_EQ(std::memcmp(texels.data(), ref.image->data(), texels.size()), 0) << "the rows differ from libspng";
    }
    // Again, the rows written where the caller says, with every third handed out instead: a
    // row is unfiltered against the row above wherever the last one went.
    std::unique_ptr<conv::ImageRows> again = conv::png_rows(png.data(), png.size());
    ASSERT_TRUE(again);
    const std::size_t row_bytes = std::size_t(again->width()) * 4;
    Bytes placed(row_bytes * again->height());
    bool placed_all = true;
    for (std::uint32_t y = 0; y < again->height() && placed_all; ++y)
      placed_all = take_row(*again, placed.data() + y * row_bytes, y % 3 != 2);
    EXPECT_EQ(placed_all, complete);
    if (complete && placed_all) {
      EXPECT_TRUE(placed == texels) << "the rows written in place differ from those handed out";
    }
  } else {
    EXPECT_FALSE(whole) << "the rows declined a file the whole decode takes";
  }
  if (!whole) return;
  ASSERT_TRUE(whole->image);
  ASSERT_TRUE(ref) << "accepted a file libspng refuses: " << ref.error;
  ASSERT_EQ(whole->image->width(), ref.image->width());
  ASSERT_EQ(whole->image->height(), ref.image->height());
  ASSERT_EQ(std::memcmp(whole->image->data(), ref.image->data(), ref.image->size_bytes()), 0);
}

TEST(PngDecode, SameTexelsAsLibspng) {
  struct Case {
    const char* name;
    PngShape shape;
  };
  auto shape = [](std::uint32_t w, std::uint32_t h, int colour, std::size_t split, int filter) {
    PngShape s;
    s.w = w, s.h = h, s.colour = colour, s.idat_split = split, s.seed = w * 31 + h + colour;
    if (filter >= 0) s.filter = [filter](std::uint32_t) { return filter; };
    return s;
  };
  // name | size | colour type | IDAT split | filter (-1: all five in turn)
  std::vector<Case> cases = {
      {"rgba all filters", shape(37, 29, 6, 0, -1)},
      {"rgb all filters", shape(37, 29, 2, 0, -1)},
      {"grey+alpha all filters", shape(37, 29, 4, 0, -1)},
      {"grey all filters", shape(37, 29, 0, 0, -1)},
      {"rgba paeth", shape(64, 16, 6, 0, 4)},
      {"rgb paeth", shape(45, 16, 2, 0, 4)},
      {"grey+alpha paeth", shape(45, 16, 4, 0, 4)},
      {"rgb average", shape(65, 7, 2, 0, 3)},
      {"grey sub", shape(3, 40, 0, 0, 1)},
      {"rgb sub", shape(67, 5, 2, 0, 1)},
      {"rgba sub", shape(67, 5, 6, 0, 1)},
      {"grey+alpha sub", shape(67, 5, 4, 0, 1)},
      {"rgba up", shape(16, 16, 6, 0, 2)},
      {"rgb up", shape(33, 9, 2, 0, 2)},
      {"grey+alpha up", shape(21, 6, 4, 0, 2)},
      {"rgba none", shape(40, 20, 6, 0, 0)},
      {"rgba average", shape(41, 30, 6, 0, 3)},
      // RGBA texels trail their stream rows by one byte a row: more rows than bytes in a row.
      {"rgba 1 wide, 20 rows", shape(1, 20, 6, 0, -1)},
      {"rgba 3 wide sub, 20 rows", shape(3, 20, 6, 0, 1)},
      {"1x1 rgba", shape(1, 1, 6, 0, 4)},
      {"1x1 grey", shape(1, 1, 0, 0, 3)},
      {"IDAT in 100-byte chunks", shape(50, 50, 6, 100, -1)},
      {"IDAT in 1-byte chunks", shape(9, 9, 2, 1, -1)},
      // Rows are streamed about 64 KiB at a time: several batches, chunk seams inside rows.
      {"rgba over several batches of rows", shape(300, 150, 6, 4099, -1)},
      {"rgb over several batches of rows", shape(301, 150, 2, 0, -1)},
  };
  PngShape empty_idat = shape(20, 10, 6, 0, -1);
  empty_idat.after = {{"IDAT", Bytes{}}};
  cases.push_back({"an empty IDAT chunk after the data", empty_idat});
  PngShape text = shape(20, 10, 6, 0, -1);
  text.text_chunk = true;
  cases.push_back({"ancillary chunk first", text});
  PngShape trailing = shape(30, 12, 2, 64, -1);
  trailing.after = {{"tEXt", Bytes{'d', 'a', 't', 'e', 0, '2', '0', '2', '6'}},
                    {"tIME", Bytes{0x07, 0xEA, 12, 18, 15, 30, 0}}};
  cases.push_back({"text and time after the image data", trailing});
  PngShape stored = shape(20, 10, 2, 7, -1);
  stored.zlib_level = 0;
  cases.push_back({"stored (uncompressed) deflate blocks", stored});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_agreement(make_png(c.shape), true);
  }
}

TEST(PngDecode, RowsRunToTheEndOfLargerStreams) {
  // The inflater may still hold decoded bytes when the image data has all been read: the rows
  // must go on asking for them. Streams of several batches of rows, with every compression
  // level and so many different block layouts; all of them must be taken to the last row.
  for (int level : {1, 6, 9})
    for (int colour : {2, 6})
      for (std::uint32_t h : {120u, 300u}) {
        SCOPED_TRACE("level " + std::to_string(level) + " colour " + std::to_string(colour) + " rows " +
                     std::to_string(h));
        PngShape s;
        s.w = 1024, s.h = h, s.colour = colour, s.idat_split = 65536, s.zlib_level = level;
        s.seed = h + unsigned(level * 10 + colour);
        expect_agreement(make_png(s), true);
        if (HasFatalFailure()) return;
      }
}

TEST(PngDecode, LeavesOtherFilesToLibspng) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  auto with = [](std::function<void(PngShape&)> f) {
    return [f] {
      PngShape s;
      f(s);
      return make_png(s);
    };
  };
  auto edit = [](std::function<void(Bytes&)> f) {
    return [f] {
      Bytes png = make_png(PngShape{});
      f(png);
      return png;
    };
  };
  // The offset of the only IDAT chunk of the default file (signature, 25-byte IHDR).
  constexpr std::size_t IDAT = 8 + 25;
  const Case cases[] = {
      {"interlaced", with([](PngShape& s) { s.interlace = 1; })},
      {"16-bit", with([](PngShape& s) { s.depth = 16; })},
      {"palette", with([](PngShape& s) { s.colour = 3; })},
      {"colour key (tRNS)", with([](PngShape& s) { s.colour = 2, s.trns = true; })},
      {"unknown filter type", with([](PngShape& s) { s.filter = [](std::uint32_t y) { return y == 3 ? 5 : 0; }; })},
      {"IDAT CRC wrong", edit([](Bytes& p) { p[IDAT + 12] ^= 1; })},
      {"bytes after IEND", edit([](Bytes& p) { p.push_back(0); })},
      {"no IEND", edit([](Bytes& p) { p.erase(p.end() - 12, p.end()); })},
      {"truncated inside IDAT", edit([](Bytes& p) { p.resize(IDAT + 20); })},
      {"chunk between IDATs",
       [] {
         PngShape s;
         s.idat_split = 50;
         Bytes p = make_png(s);
         Bytes tail(p.end() - 12, p.end());  // IEND
         p.resize(p.size() - 12);
         // Move the last IDAT behind a tEXt chunk.
         std::size_t off = 8, last = 0;
         while (off < p.size()) {
           last = off;
           off += (std::size_t(p[off]) << 24 | p[off + 1] << 16 | p[off + 2] << 8 | p[off + 3]) + 12;
         }
         Bytes idat(p.begin() + long(last), p.end());
         p.resize(last);
         chunk(p, "tEXt", Bytes{'a', 0, 'b'});
         p.insert(p.end(), idat.begin(), idat.end());
         p.insert(p.end(), tail.begin(), tail.end());
         return p;
       }},
      {"stream longer than the rows",
       [] {
         PngShape s;
         s.h = 9;
         Bytes stream;
         make_png(s, &stream);  // the stream of 9 rows...
         PngShape eight;
         Bytes png = make_png(eight);  // ...in a file that declares 8
         Bytes head(png.begin(), png.begin() + IDAT);
         chunk(head, "IDAT", stream);
         chunk(head, "IEND", {});
         return head;
       }},
      {"IDAT after other chunks after IDAT", with([](PngShape& s) {
         s.after = {{"tEXt", Bytes{'a', 0, 'b'}}, {"IDAT", Bytes{}}};
       })},
      {"stream checksum wrong", edit([](Bytes& p) {
         const std::size_t len = std::size_t(p[IDAT]) << 24 | p[IDAT + 1] << 16 | p[IDAT + 2] << 8 | p[IDAT + 3];
         p[IDAT + 8 + len - 1] ^= 0x40;  // last byte of the Adler-32
         fix_crcs(p);
       })},
      {"data after the zlib stream", edit([](Bytes& p) {
         const std::size_t len = std::size_t(p[IDAT]) << 24 | p[IDAT + 1] << 16 | p[IDAT + 2] << 8 | p[IDAT + 3];
         Bytes stream(p.begin() + long(IDAT + 8), p.begin() + long(IDAT + 8 + len));
         stream.push_back(0);
         Bytes head(p.begin(), p.begin() + IDAT);
         chunk(head, "IDAT", stream);
         chunk(head, "IEND", {});
         p = head;
       })},
      // The inflater reads ahead and hands the bytes back at the stream's end: in 1-byte chunks
      // they reach back over many chunks.
      {"data after the zlib stream, in 1-byte chunks", edit([](Bytes& p) {
         const std::size_t len = std::size_t(p[IDAT]) << 24 | p[IDAT + 1] << 16 | p[IDAT + 2] << 8 | p[IDAT + 3];
         Bytes stream(p.begin() + long(IDAT + 8), p.begin() + long(IDAT + 8 + len));
         stream.insert(stream.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
         Bytes head(p.begin(), p.begin() + IDAT);
         for (std::uint8_t b : stream) chunk(head, "IDAT", Bytes{b});
         chunk(head, "IEND", {});
         p = head;
       })},
      // Found by the fuzzer: the inflater stops on a bad distance code having read ahead.
      {"invalid distance code",
       [] {
         Bytes p = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0,    0,    0,    0x0d, 'I',  'H',
                    'D',  'R',  0,    0,    0,    5,    0,    0,    0,    3,    8,    0,    0,    0,
                    0,    0,    0,    0,    0,    0,    0,    0,    0x1b, 'I',  'D',  'A',  'T',  0x78,
                    0xda, 0x63, 0x3e, 0x68, 0xf8, 0xa1, 0x43, 0x85, 0xe5, 0xd2, 0x27, 0x7a, 0xff, 0x7b,
                    0xcc, 0xcc, 0xd3, 0x26, 0x94, 0xb8, 0x08, 0x4a, 0xf6, 0x09, 0x48, 0x00, 0,    0,
                    0,    0,    0,    0,    0,    0,    'I',  'E',  'N',  'D',  0,    0,    0,    0};
         fix_crcs(p);
         return p;
       }},
      {"preset dictionary flag", edit([](Bytes& p) {
         // FLG: the level bits kept, FDICT set, FCHECK chosen so that CMF * 256 + FLG is a multiple of 31.
         int flg = (p[IDAT + 9] & 0xC0) | 0x20;
         flg += (31 - (p[IDAT + 8] * 256 + flg) % 31) % 31;
         p[IDAT + 9] = std::uint8_t(flg);
         fix_crcs(p);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = c.make();
    EXPECT_FALSE(conv::decode_png_whole(png.data(), png.size()).has_value());
    expect_agreement(png, false);
  }
}

TEST(PngDecode, ChunksAfterTheImageDataAreJudgedByLibspng) {
  // Whatever libspng makes of the chunks that follow the image data, the whole decode takes the
  // file exactly when libspng decodes it.
  const std::vector<std::vector<std::pair<std::string, Bytes>>> trailers = {
      {{"tEXt", Bytes{'a', 0, 'b'}}},
      {{"tIME", Bytes{0x07, 0xEA, 13, 18, 15, 30, 0}}},  // month 13
      {{"tEXt", Bytes{0, 'b'}}},                         // empty keyword
      {{"CRIT", Bytes{1, 2, 3}}},                        // unknown critical chunk
      {{"zTXt", Bytes{'k', 0, 0, 0x78, 0x9C, 1, 2}}},    // broken compressed text
      {{"tIME", Bytes{0x07, 0xEA, 1, 1, 0, 0, 0}}, {"tIME", Bytes{0x07, 0xEA, 1, 1, 0, 0, 0}}},
  };
  for (std::size_t i = 0; i < trailers.size(); ++i) {
    SCOPED_TRACE("trailer " + std::to_string(i));
    PngShape s;
    s.after = trailers[i];
    const Bytes png = make_png(s);
    expect_agreement(png, false);
    EXPECT_EQ(conv::decode_png_whole(png.data(), png.size()).has_value(),
              bool(conv::decode_png_spng(png.data(), png.size())));
  }
}

TEST(PngDecode, MutatedFilesNeverDisagree) {
  // Two kinds of damage to small valid files: bytes flipped in the filtered scanlines before
  // compression (filter types and samples: files that still decode, through every filter
  // path), and bytes flipped anywhere in the finished file, its CRCs mostly repaired so that
  // the damage reaches the stream and the header. Whatever the whole decode accepts, libspng
  // decodes to the same texels.
  std::mt19937 rng(2024);
  std::size_t accepted = 0, tried = 0;
  for (int colour : {0, 2, 4, 6})
    for (std::size_t split : {std::size_t(0), std::size_t(40)}) {
      PngShape s;
      s.w = 13, s.h = 11, s.colour = colour, s.idat_split = split, s.seed = unsigned(colour + split);
      const Bytes base = make_png(s);
      for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("colour " + std::to_string(colour) + " mutant " + std::to_string(i));
        Bytes png;
        const int flips = 1 + int(rng() % 3);
        if (i % 2 == 0) {
          PngShape m = s;
          m.scan_edit = [&](Bytes& scan) {
            for (int f = 0; f < flips; ++f) scan[rng() % scan.size()] ^= std::uint8_t(1u << (rng() % 8));
          };
          png = make_png(m);
        } else {
          png = base;
          for (int f = 0; f < flips; ++f) png[8 + rng() % (png.size() - 8)] ^= std::uint8_t(1u << (rng() % 8));
          if (rng() % 4) fix_crcs(png);
        }
        ++tried;
        accepted += conv::decode_png_whole(png.data(), png.size()).has_value();
        expect_agreement(png, false);
        if (HasFatalFailure()) return;
      }
    }
  // Enough of the mutants must still be taken for the comparison to mean something.
  EXPECT_GT(accepted, tried / 4);
}

}  // namespace
