// ddsbench: timings of the encoders, the resampler and the conversion stages, with the peers
// that can be linked in (stb_dxt, a plain memory read), printed as "key value" lines for
// bench/run.sh to put into its table.
//
//   ddsbench encoders [SIZE]           BC1/BC3 on a SIZE x SIZE photo-like level (4096)
//   ddsbench resample OUT_DIR          4096^2 -> 1024^2 and 2048x1024 -> 1024^2; also writes
//                                      the two sources as raw RGBA for the Pillow peer
//   ddsbench convert PNG OUT_DIR       the stages of one conversion to 1024^2 BC3, one thread
//   ddsbench serial OUT_DIR FILE...    convert_to_dds of each file in turn on one thread
//   ddsbench one FILE OUT_DIR          one convert_to_dds on all cores (for its peak memory)
//   ddsbench png FILE                  the PNG decoder: the libdeflate road against libspng alone
//   ddsbench stream PNG OUT_DIR        one PNG to 1024^2 BC3 on all cores and on one thread,
//                                      against ISA-L inflating the file's image data alone
//
// Every figure is the best of several runs on deterministic synthetic data. Figures taken on
// all cores come with the load average before and after them (load_before_KEY, load_after_KEY).
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/decode.h"
#include "convert/png_decode.h"
#include "convert/resample.h"
#include "texture/isa.h"
#include "texture/texture.h"

#include <isa-l/igzip_lib.h>
#include <spng.h>

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

namespace {

using Clock = std::chrono::steady_clock;

// Best wall time of runs calls of f, in seconds.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs f with the shared threads limited to the calling one.
void one_thread(const std::function<void()>& f) {
  tbb::task_arena arena(1);
  arena.execute(f);
}

void report(const char* key, double value) { std::printf("%s %.6g\n", key, value); }

// A deterministic photo-like RGBA level: smooth colour fields, fine detail, a little noise,
// and an alpha that is mostly opaque with soft transparent regions.
std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 28) - 8;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      const double base[4] = {
          128 + 90 * std::sin(6.1 * u + 2.3 * v) + 20 * std::sin(97 * u * v),
          120 + 80 * std::cos(4.7 * v - 1.3 * u) + 15 * std::sin(211 * u),
          110 + 100 * std::sin(3.1 * (u + v)) * std::cos(5.3 * v),
          std::clamp(400 * std::sin(3.7 * u + 1.1) * std::sin(2.9 * v + 0.4), 0.0, 255.0),
      };
      std::uint8_t* t = &px[(std::size_t{y} * w + x) * 4];
      for (int c = 0; c < 4; ++c) t[c] = std::uint8_t(std::clamp(int(base[c]) + (c < 3 ? noise() : 0), 0, 255));
    }
  return px;
}

// stb_dxt encodes one 4x4 block at a time from 64 packed bytes.
void stb_level(const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h, bool alpha, std::uint8_t* out) {
  const std::uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
  std::uint8_t block[64];
  for (std::uint32_t by = 0; by < bh; ++by)
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      for (int r = 0; r < 4; ++r) std::memcpy(block + 16 * r, rgba + ((std::size_t{by} * 4 + r) * w + bx * 4) * 4, 16);
      stb_compress_dxt_block(out, block, alpha ? 1 : 0, STB_DXT_NORMAL);
      out += alpha ? 16 : 8;
    }
}

// Sum of all words: a read of the whole buffer at the memory's pace.
std::uint64_t read_sum(const std::uint64_t* p, std::size_t n) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) s0 += p[i], s1 += p[i + 1], s2 += p[i + 2], s3 += p[i + 3];
  return s0 + s1 + s2 + s3;
}

volatile std::uint64_t sink;

// The machine's one-minute load average, printed before and after each figure taken on all
// cores: the other work on the machine shows in such figures, and bench/run.sh marks them.
void report_load(const char* when, const char* key) {
  double load[1];
  if (getloadavg(load, 1) == 1) std::printf("load_%s_%s %.3g\n", when, key, load[0]);
}

int bench_encoders(std::uint32_t size) {
  using tex::detail::Isa;
  const std::uint32_t w = size, h = size, rows = (h + 3) / 4;
  const double mpix = double(w) * h / 1e6, in_gb = double(w) * h * 4 / 1e9;
  const std::vector<std::uint8_t> px = photo(w, h);
  std::vector<std::uint8_t> out(tex::bc3_size(w, h));
  std::memset(out.data(), 0, out.size());  // fault the pages in before timing

  // The target figures are the AVX2 path's, which processors with AVX-512 take too; the scalar
  // path is printed beside them.
  const Isa target = tex::detail::isa_supported(Isa::avx2) ? Isa::avx2 : Isa::scalar;
  std::printf("isa %s\nbest_isa %s\n", tex::detail::isa_name(target), tex::detail::isa_name(tex::detail::best_isa()));
  std::printf("threads %d\n", tbb::info::default_concurrency());
  const int runs = 9;
  if (target != Isa::scalar) {
    tex::detail::set_isa(Isa::scalar);
    report("bc1_scalar_1t_mpix", mpix / best_of(3, [&] { tex::c_dxt1_rows(px.data(), w, h, 0, rows, out.data()); }));
    report("bc3_scalar_1t_mpix", mpix / best_of(3, [&] { tex::c_dxt5_rows(px.data(), w, h, 0, rows, out.data()); }));
  }
  // The target path and stb_dxt in turns, the best of each over three turns: this machine's
  // speed drifts from second to second, and each ratio compares figures taken in the same
  // stretch of time.
  tex::detail::set_isa(target);
  double t1 = 1e30, t5 = 1e30, s1 = 1e30, s5 = 1e30;
  for (int turn = 0; turn < 3; ++turn) {
    t1 = std::min(t1, best_of(runs, [&] { tex::c_dxt1_rows(px.data(), w, h, 0, rows, out.data()); }));
    s1 = std::min(s1, best_of(1, [&] { stb_level(px.data(), w, h, false, out.data()); }));
    t5 = std::min(t5, best_of(runs, [&] { tex::c_dxt5_rows(px.data(), w, h, 0, rows, out.data()); }));
    s5 = std::min(s5, best_of(1, [&] { stb_level(px.data(), w, h, true, out.data()); }));
  }
  const std::string name = tex::detail::isa_name(target);
  report(("bc1_" + name + "_1t_mpix").c_str(), mpix / t1);
  report(("bc3_" + name + "_1t_mpix").c_str(), mpix / t5);
  report("bc1_1t_mpix", mpix / t1);
  report("bc3_1t_mpix", mpix / t5);
  report("stb_bc1_1t_mpix", mpix / s1);
  report("stb_bc3_1t_mpix", mpix / s5);

  // The same path on uniform noise, where every block spans the whole byte range: a figure
  // beside the rows, not a target (photographs have few such blocks).
  {
    std::vector<std::uint8_t> noise(std::size_t{1024} * 1024 * 4), noise_out(tex::bc3_size(1024, 1024));
    std::uint32_t seed = 777;
    for (auto& b : noise) b = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    tex::detail::set_isa(target);
    const double n1 = best_of(runs, [&] { tex::c_dxt1_rows(noise.data(), 1024, 1024, 0, 256, noise_out.data()); });
    const double n5 = best_of(runs, [&] { tex::c_dxt5_rows(noise.data(), 1024, 1024, 0, 256, noise_out.data()); });
    report("bc1_noise_1t_mpix", 1.048576 / n1);
    report("bc3_noise_1t_mpix", 1.048576 / n5);
  }

  // All cores: the public encoders on the target path, and their peer, a plain read of memory
  // on the same threads (1 GiB, far past the caches), inside one load window.
  const std::size_t words = (std::size_t{1} << 30) / 8;
  std::vector<std::uint64_t> big(words, 1);
  tex::detail::set_isa(target);
  report_load("before", "encoders_mt");
  const auto mt0 = Clock::now();
  const double m1 = best_of(runs * 3, [&] { tex::c_dxt1(px.data(), w, h, out.data()); });
  const double m5 = best_of(runs * 3, [&] { tex::c_dxt5(px.data(), w, h, out.data()); });
  const double rm = best_of(5, [&] {
    sink = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, words / 4096), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t s) {
          return s + read_sum(big.data() + r.begin() * 4096, (r.end() - r.begin()) * 4096);
        },
        [](std::uint64_t a, std::uint64_t b) { return a + b; });
  });
  report("encoders_mt_s", std::chrono::duration<double>(Clock::now() - mt0).count());
  report_load("after", "encoders_mt");
  tex::detail::set_isa(tex::detail::best_isa());
  report("bc1_mt_gbs", in_gb / m1);
  report("bc3_mt_gbs", in_gb / m5);
  report("bc1_mt_mpix", mpix / m1);
  report("bc3_mt_mpix", mpix / m5);
  report("memread_mt_gbs", double(words) * 8 / 1e9 / rm);

  const double r1 = best_of(3, [&] { sink = read_sum(big.data(), words); });
  report("memread_1t_gbs", double(words) * 8 / 1e9 / r1);
  return 0;
}

bool write_raw(const std::string& path, const std::vector<std::uint8_t>& px) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(px.data(), 1, px.size(), f) == px.size();
  return std::fclose(f) == 0 && ok;
}

int bench_resample(const std::string& dir) {
  struct Case {
    const char* key;
    std::uint32_t sw, sh;
  };
  const Case cases[] = {{"resample_4096", 4096, 4096}, {"resample_2048x1024", 2048, 1024}};
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> src = photo(c.sw, c.sh);
    const std::string raw = dir + "/" + c.key + ".rgba";
    if (!write_raw(raw, src)) {
      std::fprintf(stderr, "ddsbench: cannot write %s\n", raw.c_str());
      return 1;
    }
    const conv::ImageView view{c.sw, c.sh, src.data()};
    bool ok = true;
    const double t1 = best_of(3, [&] { one_thread([&] { ok &= conv::resample(view, 1024, 1024).has_value(); }); });
    const double tm = best_of(7, [&] { ok &= conv::resample(view, 1024, 1024).has_value(); });
    if (!ok) return 1;
    std::printf("%s_1t_s %.6g\n%s_mt_s %.6g\n", c.key, t1, c.key, tm);
  }
  return 0;
}

int bench_convert(const std::string& png, const std::string& dir) {
  // Every stage on one thread, as the decode is: the row compares their costs, not the cores.
  conv::DecodeResult decoded;
  const double td = best_of(3, [&] { one_thread([&] { decoded = conv::decode(png); }); });
  if (!decoded) {
    std::fprintf(stderr, "ddsbench: %s: %s\n", png.c_str(), decoded.error.c_str());
    return 1;
  }
  std::optional<conv::RgbaImage> work;
  const double tr = best_of(5, [&] { one_thread([&] { work = conv::resample(decoded.image->view(), 1024, 1024); }); });
  if (!work) return 1;
  std::vector<std::uint8_t> payload(tex::bc3_size(1024, 1024));
  const double te = best_of(5, [&] { one_thread([&] { tex::c_dxt5(work->data(), 1024, 1024, payload.data()); }); });
  const std::string out = dir + "/convert_split.dds";
  bool ok = true;
  const double tw = best_of(5, [&] {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
      ok = false;
      return;
    }
    ok &= tex::w_dds_h(f, 1024, 1024, "DXT5");
    ok &= std::fwrite(payload.data(), 1, payload.size(), f) == payload.size();
    ok &= std::fclose(f) == 0;
  });
  if (!ok) return 1;
  conv::ConversionResult r;
  const double tc = best_of(3, [&] { one_thread([&] { r = conv::convert_to_dds(png, out, 1024, 1024, "DXT5"); }); });
  if (!r.ok) {
    std::fprintf(stderr, "ddsbench: %s\n", r.message.c_str());
    return 1;
  }
  // The rows that conversion takes from its decoder (the streamed road, not the whole decode
  // above), and nothing done with them: what the conversion costs beyond them is what its
  // later stages cost as it runs them, in turn with the decoder on one thread.
  const double trows = best_of(3, [&] {
    one_thread([&] {
      conv::OpenedImage opened = conv::open_image(png, true);
      if (!opened.rows) {
        ok = false;
        return;
      }
      // Two rows in turn: the decoder may read the last one as the row above.
      std::vector<std::uint8_t> rows(std::size_t(opened.rows->width()) * 8);
      std::uint8_t* at[2] = {rows.data(), rows.data() + rows.size() / 2};
      for (std::uint32_t y = 0; y < opened.rows->height(); ++y) ok &= opened.rows->next_row_into(at[y % 2]);
    });
  });
  if (!ok) {
    std::fprintf(stderr, "ddsbench: %s: the decoder's rows failed\n", png.c_str());
    return 1;
  }
  report("convert_decode_s", td);
  report("convert_resize_s", tr);
  report("convert_encode_s", te);
  report("convert_write_s", tw);
  report("convert_total_s", tc);
  report("convert_rows_s", trows);
  return 0;
}

std::string out_path(const std::string& dir, const std::string& input) {
  const std::size_t slash = input.find_last_of('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return dir + "/" + name + ".dds";
}

int bench_serial(const std::string& dir, const std::vector<std::string>& files) {
  bool ok = true;
  const auto t0 = Clock::now();
  one_thread([&] {
    for (const std::string& f : files) {
      const conv::ConversionResult r = conv::convert_to_dds(f, out_path(dir, f), 1024, 1024, "DXT5");
      if (!r.ok) std::fprintf(stderr, "ddsbench: %s: %s\n", f.c_str(), r.message.c_str());
      ok &= r.ok;
    }
  });
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return 1;
  std::printf("serial_files %zu\nserial_s %.6g\n", files.size(), t);
  return 0;
}

int bench_one(const std::string& file, const std::string& dir) {
  const auto t0 = Clock::now();
  const conv::ConversionResult r = conv::convert_to_dds(file, out_path(dir, file), 1024, 1024, "DXT5");
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.ok) {
    std::fprintf(stderr, "ddsbench: %s: %s\n", file.c_str(), r.message.c_str());
    return 1;
  }
  std::printf("one_s %.6g\n", t);
  return 0;
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::vector<std::uint8_t> data;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  std::uint8_t buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// The peer: libspng alone, as the converter's libspng decoder calls it (RGBA8, tRNS as alpha).
std::vector<std::uint8_t> spng_rgba8(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  spng_ctx* ctx = spng_ctx_new(0);
  std::size_t need = 0;
  if (ctx && !spng_set_png_buffer(ctx, data.data(), data.size()) &&
      !spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &need)) {
    out.resize(need);
    if (spng_decode_image(ctx, out.data(), need, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) out.clear();
  }
  spng_ctx_free(ctx);
  return out;
}

int bench_png(const std::string& path) {
  const std::vector<std::uint8_t> data = read_all(path);
  bool same = true;
  std::optional<conv::DecodeResult> fast;
  std::vector<std::uint8_t> ref;
  // Both decoders on one thread.
  const double tf = best_of(3, [&] { one_thread([&] { fast = conv::decode_png_whole(data.data(), data.size()); }); });
  const double ts = best_of(3, [&] { one_thread([&] { ref = spng_rgba8(data); }); });
  if (!fast || !fast->image || ref.empty() || ref.size() != fast->image->size_bytes()) {
    std::fprintf(stderr, "ddsbench: %s: not decoded by both PNG decoders\n", path.c_str());
    return 1;
  }
  same = std::memcmp(fast->image->data(), ref.data(), ref.size()) == 0;
  if (!same) {
    std::fprintf(stderr, "ddsbench: %s: the PNG decoders disagree\n", path.c_str());
    return 1;
  }
  report("png_fast_s", tf);
  report("png_spng_s", ts);
  return 0;
}

// The image data of a PNG (its IDAT chunks joined) and its size once inflated, for 8-bit RGB
// and RGBA files. False for anything else.
bool png_image_data(const std::vector<std::uint8_t>& png, std::vector<std::uint8_t>& idat, std::size_t& raw_size) {
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           png[at + 3];
  };
  if (png.size() < 33 || png[24] != 8 || (png[25] != 2 && png[25] != 6)) return false;
  raw_size = std::size_t(be32(20)) * (1 + std::size_t(be32(16)) * (png[25] == 6 ? 4 : 3));
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(at);
    if (at + 12 + len > png.size()) return false;
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &png[at + 8], &png[at + 8] + len);
    at += 12 + len;
  }
  return !idat.empty();
}

// The peer of one streamed conversion: ISA-L inflating the file's image data alone, into a
// buffer of the inflated size, as the converter's PNG rows use it (and doing nothing else).
int bench_stream(const std::string& png, const std::string& dir) {
  const std::vector<std::uint8_t> data = read_all(png);
  std::vector<std::uint8_t> idat;
  std::size_t raw_size = 0;
  if (!png_image_data(data, idat, raw_size)) {
    std::fprintf(stderr, "ddsbench: %s: not an 8-bit RGB or RGBA PNG\n", png.c_str());
    return 1;
  }
  std::vector<std::uint8_t> raw(raw_size);
  std::memset(raw.data(), 0, raw.size());  // fault the pages in before timing
  auto state = std::make_unique<inflate_state>();
  bool ok = true;
  const double ti = best_of(5, [&] {
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    state->next_in = idat.data();
    state->avail_in = std::uint32_t(idat.size());
    state->next_out = raw.data();
    state->avail_out = std::uint32_t(raw.size());
    ok &= isal_inflate(state.get()) == ISAL_DECOMP_OK && state->avail_out == 0;
  });
  if (!ok) {
    std::fprintf(stderr, "ddsbench: %s: ISA-L could not inflate the image data\n", png.c_str());
    return 1;
  }
  // Every run writes a file of its own: replacing the last run's output would free its blocks
  // inside the timed run, which a file system mounted with discard does there and then.
  std::vector<std::string> outs;
  const auto convert = [&] {
    outs.push_back(dir + "/stream" + std::to_string(outs.size()) + ".dds");
    ok &= conv::convert_to_dds(png, outs.back(), 1024, 1024, "DXT5").ok;
  };
  const double ta = best_of(5, convert);
  const std::vector<std::uint8_t> all = read_all(outs.back());
  const double t1 = best_of(5, [&] { one_thread(convert); });
  const bool same = ok && read_all(outs.back()) == all;
  for (const std::string& out : outs) std::remove(out.c_str());
  if (!same) {
    std::fprintf(stderr, "ddsbench: %s: the conversion failed or its roads disagree\n", png.c_str());
    return 1;
  }
  report("stream_all_s", ta);
  report("stream_1t_s", t1);
  report("isal_inflate_s", ti);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "encoders") return bench_encoders(argc > 2 ? std::uint32_t(std::atoi(argv[2])) : 4096);
  if (cmd == "resample" && argc > 2) return bench_resample(argv[2]);
  if (cmd == "convert" && argc > 3) return bench_convert(argv[2], argv[3]);
  if (cmd == "serial" && argc > 3) return bench_serial(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (cmd == "one" && argc > 3) return bench_one(argv[2], argv[3]);
  if (cmd == "png" && argc > 2) return bench_png(argv[2]);
  if (cmd == "stream" && argc > 3) return bench_stream(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: ddsbench encoders [SIZE] | resample OUT_DIR | convert PNG OUT_DIR | serial OUT_DIR FILE... |"
               " one FILE OUT_DIR | png FILE | stream PNG OUT_DIR\n");
  return 2;
}
