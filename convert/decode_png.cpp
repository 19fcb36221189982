// PNG through libspng, decoded in one call straight into the final RGBA buffer.
#include <spng.h>

#include <memory>

#include "convert/decode_formats.h"
#include "convert/png_chunks.h"
#include "convert/png_decode.h"

namespace conv {

namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

// No ancillary chunk of a real file comes near these; IDAT is not subject to them.
constexpr std::size_t kChunkLimit = std::size_t(8) << 20;
constexpr std::size_t kChunkCacheLimit = std::size_t(64) << 20;

std::string png_error(int code) { return std::string("PNG: ") + spng_strerror(code); }

}  // namespace

DecodeResult decode_png_spng(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    if (!ctx) return decode_failure("out of memory");
    if (int err = spng_set_png_buffer(ctx.get(), data, size)) return decode_failure(png_error(err));
    // Ancillary chunks are held (and iCCP/zTXt inflated) in memory; without a bound, a
    // small file with a compressed profile can make libspng allocate gigabytes.
    if (int err = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit))
      return decode_failure(png_error(err));

    spng_ihdr ihdr{};
    if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return decode_failure(png_error(err));
    // The header's size alone decides, before libspng or we allocate anything for the texels.
    ImageOrError out = allocate_image(ihdr.width, ihdr.height);
    if (!out.image) return decode_failure(std::move(out.error));

    // SPNG_FMT_RGBA8 expands grey, palette and 16-bit samples; TRNS turns the tRNS chunk into
    // alpha. Gamma and colour chunks are left alone: texture tools expect the stored values.
    std::size_t need = 0;
    if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &need)) return decode_failure(png_error(err));
    if (need != out.image->size_bytes()) return decode_failure("PNG: unexpected decoded size");
    if (int err = spng_decode_image(ctx.get(), out.image->data(), need, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
      return decode_failure(png_error(err));

    return decode_success(std::move(out.image));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

// The common 8-bit files take the whole decode with libdeflate; everything it declines, libspng.
DecodeResult decode_png(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    if (std::string e = png::data_size_error(data, size); !e.empty()) return decode_failure(std::move(e));
  } catch (...) {
    return decode_failure("out of memory");
  }
  if (std::optional<DecodeResult> whole = decode_png_whole(data, size)) return std::move(*whole);
  return decode_png_spng(data, size);
}

DecodeResult decode_png_in_place(std::uint8_t* data, std::size_t size) noexcept {
  try {
    if (std::string e = png::data_size_error(data, size); !e.empty()) return decode_failure(std::move(e));
  } catch (...) {
    return decode_failure("out of memory");
  }
  if (std::optional<DecodeResult> whole = decode_png_whole_in_place(data, size)) return std::move(*whole);
  return decode_png_spng(data, size);
}

}  // namespace conv
