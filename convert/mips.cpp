// Every level is resampled from the full-size image rather than from the level above: it
// costs more than halving the previous level but does not accumulate filter blur.
#include "convert/convert.h"
#include "convert/resample.h"

namespace conv {

std::vector<RgbaImage> gen_mips(const RgbaImage& image, int max_levels) noexcept {
  auto top = image.clone();
  if (!top) return {};
  return gen_mips(std::move(*top), max_levels);
}

std::vector<RgbaImage> gen_mips(RgbaImage&& image, int max_levels) noexcept {
  std::vector<RgbaImage> levels;
  try {
    const std::uint32_t top_w = image.width(), top_h = image.height();
    levels.push_back(std::move(image));
    // Level 0's texels stay put when the vector moves the image that owns them.
    const ImageView top = levels.front().view();
    std::uint32_t w = top_w, h = top_h;
    while ((w > 1 || h > 1) && int(levels.size()) < max_levels) {
      w = w / 2 > 0 ? w / 2 : 1;
      h = h / 2 > 0 ? h / 2 : 1;
      auto level = resample(top, w, h);
      if (!level) return {};
      levels.push_back(std::move(*level));
    }
  } catch (...) {
    return {};
  }
  return levels;
}

}  // namespace conv
