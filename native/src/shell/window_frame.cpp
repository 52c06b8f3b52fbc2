#include "shell/window_frame.h"

#include <algorithm>

namespace vexlora::shell::detail {
namespace {

constexpr int kLogicalDpi = 96;

// `logical` pixels at `dpi`, rounded to the nearest device pixel.
int device_pixels(int logical, int dpi) {
    return (logical * dpi + kLogicalDpi / 2) / kLogicalDpi;
}

}  // namespace

PixelRect window_frame(PixelRect work_area, int dpi, int logical_width, int logical_height,
                       FrameThickness frame) {
    const int width = std::min(device_pixels(logical_width, dpi) + frame.left + frame.right,
                               work_area.width());
    const int height = std::min(device_pixels(logical_height, dpi) + frame.top + frame.bottom,
                                work_area.height());
    const int left = work_area.left + (work_area.width() - width) / 2;
    const int top = work_area.top + (work_area.height() - height) / 2;
    return {left, top, left + width, top + height};
}

}  // namespace vexlora::shell::detail
