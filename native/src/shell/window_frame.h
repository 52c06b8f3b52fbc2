#pragma once

// Where the window goes and how large it is, worked out from the screen alone, so that the sizing
// can be checked without a window system.
namespace vexlora::shell::detail {

// A rectangle in device pixels, as Windows gives a monitor's work area.
struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    [[nodiscard]] int width() const { return right - left; }
    [[nodiscard]] int height() const { return bottom - top; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// How far the window's frame (borders and title bar) reaches beyond its client area on each
// side, in device pixels at the window's scale.
struct FrameThickness {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The window's outer rectangle for a page of `logical_width` x `logical_height` logical pixels
// (96 per inch) shown at `dpi`, centred in `work_area`: the full size where the work area holds
// it; otherwise cut to the work area in that direction, so that the title bar and the page's
// bottom stay on the screen (the page scrolls).
[[nodiscard]] PixelRect window_frame(PixelRect work_area, int dpi, int logical_width,
                                     int logical_height, FrameThickness frame);

}  // namespace vexlora::shell::detail
