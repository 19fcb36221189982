// WebP through libwebp; the container (still or animated) through libwebpdemux. An animation
// gives its first frame, placed at its offset on a transparent canvas of the full size.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "convert/decode_formats.h"

namespace conv {

namespace {

struct DemuxDelete {
  void operator()(WebPDemuxer* d) const noexcept { WebPDemuxDelete(d); }
};

// VP8_STATUS_OK also lands in the default, so the text only makes sense for a status already known
// to be a failure.
const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data (truncated file)";
    default: return "unknown error";
  }
}

}  // namespace

// Demuxes, sizes the canvas, then lets libwebp write straight into it, so no intermediate frame
// copy exists. Exceptions, such as a failed string allocation, become a failure result because
// nothing may leave a noexcept function.
DecodeResult decode_webp(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    const WebPData input{data, size};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemuxPartial(&input, &state));
    // A partial demuxer can come back non-null for an incomplete file, so the pointer alone proves
    // nothing; the state must be DONE.
    if (!demux || state != WEBP_DEMUX_DONE)
      return decode_failure(state == WEBP_DEMUX_PARSE_ERROR ? "WebP: invalid container" : "WebP: truncated file");

    const std::uint32_t canvas_w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t canvas_h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    WebPIterator frame{};
    // Frame numbers start at 1; 0 would ask for the last frame.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return decode_failure("WebP: no frame");
    // Declared after demux and therefore destroyed before it: the iterator has to be released
    // while its demuxer still exists.
    struct IterRelease {
      WebPIterator* it;
      ~IterRelease() { WebPDemuxReleaseIterator(it); }
    } release{&frame};

    // The demuxer keeps frames inside the canvas; checked again because the offsets index
    // our buffer.
    if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
        std::uint64_t(frame.x_offset) + std::uint64_t(frame.width) > canvas_w ||
        std::uint64_t(frame.y_offset) + std::uint64_t(frame.height) > canvas_h)
      return decode_failure("WebP: frame outside the canvas");
    const bool covers = frame.x_offset == 0 && frame.y_offset == 0 && std::uint32_t(frame.width) == canvas_w &&
                        std::uint32_t(frame.height) == canvas_h;
    // The decoder writes only the frame's rectangle, so the canvas is cleared unless the frame
    // fills it.
    ImageOrError out = allocate_image(canvas_w, canvas_h, /*zero=*/!covers);
    if (!out.image) return decode_failure(std::move(out.error));

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return decode_failure("WebP: library version mismatch");
    const std::size_t pitch = std::size_t(canvas_w) * 4;
    config.output.colorspace = MODE_RGBA;  // straight alpha
    config.output.is_external_memory = 1;
    // For a 60x40 frame at (20, 10) on a 100x80 canvas, writing starts 10 * 400 + 80 = 4080 bytes
    // in, and the canvas stride of 400 steps over the texels beside the frame.
    config.output.u.RGBA.rgba = out.image->row(std::uint32_t(frame.y_offset)) + std::size_t(frame.x_offset) * 4;
    config.output.u.RGBA.stride = int(pitch);
    // The last row counts only the frame's own width: 400 * 39 + 240 = 15840 bytes in that
    // example. A full final pitch would reach past the buffer for an offset frame touching the
    // bottom edge.
    config.output.u.RGBA.size = pitch * std::size_t(frame.height - 1) + std::size_t(frame.width) * 4;
    const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
    // Runs before the status check so that both outcomes pass through it; the pixels are external
    // memory and stay with the image.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return decode_failure(std::string("WebP: ") + status_text(status));

    return decode_success(std::move(out.image));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
