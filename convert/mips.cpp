// Every level is resampled from the full-size image rather than from the level above: it
// costs more than halving the previous level but does not accumulate filter blur.
#include "convert/convert.h"
#include "convert/resample.h"

namespace conv {

std::vector<RgbaImage> gen_mips(const RgbaImage& image, int max_levels) noexcept {
  std::vector<RgbaImage> levels;
  try {
    auto top = image.clone();
    if (!top) return {};
    levels.push_back(std::move(*top));
    std::uint32_t w = image.width(), h = image.height();
    while ((w > 1 || h > 1) && int(levels.size()) < max_levels) {
      w = w / 2 > 0 ? w / 2 : 1;
      h = h / 2 > 0 ? h / 2 : 1;
      auto level = resample(image.view(), w, h);
      if (!level) return {};
      levels.push_back(std::move(*level));
    }
  } catch (...) {
    return {};
  }
  return levels;
}

}  // namespace conv
