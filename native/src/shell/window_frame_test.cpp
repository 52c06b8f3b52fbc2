#include "shell/window_frame.h"

#include <gtest/gtest.h>

namespace vexlora::shell::detail {
namespace {

// The frame of an overlapped window on Windows 10 and 11 at 100 %, 125 % and 150 %, as
// AdjustWindowRectExForDpi gives it (resize borders and title bar).
constexpr FrameThickness kFrameAt96{8, 31, 8, 8};
constexpr FrameThickness kFrameAt120{9, 38, 9, 9};
constexpr FrameThickness kFrameAt144{11, 45, 11, 11};

TEST(WindowFrameTest, KeepsThePageSizeWhereItFitsAndTheWorkAreaWhereItDoesNot) {
    const struct {
        const char* name;
        PixelRect work_area;
        int dpi;
        FrameThickness frame;
        PixelRect expected;
    } cases[] = {
        // 600 x 920 client pixels and the frame: 616 x 959, centred.
        {"1920 x 1080 at 100 %, fits", {0, 0, 1920, 1040}, 96, kFrameAt96, {652, 40, 1268, 999}},
        // 900 x 1380 client pixels would not fit 1020: the height is the work area's.
        {"1920 x 1080 at 150 %", {0, 0, 1920, 1020}, 144, kFrameAt144, {499, 0, 1421, 1020}},
        {"1366 x 768 at 100 %", {0, 0, 1366, 728}, 96, kFrameAt96, {375, 0, 991, 728}},
        // 750 x 1150 client pixels.
        {"1920 x 1080 at 125 %", {0, 0, 1920, 1030}, 120, kFrameAt120, {576, 0, 1344, 1030}},
        // A second monitor left of and above the first, the taskbar on its left.
        {"2560 x 1440 at 100 %, another monitor",
         {-2500, -1440, 0, 0},
         96,
         kFrameAt96,
         {-1558, -1200, -942, -241}},
        {"narrower than the page", {100, 50, 600, 650}, 96, kFrameAt96, {100, 50, 600, 650}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelRect frame = window_frame(c.work_area, c.dpi, 600, 920, c.frame);
        EXPECT_EQ(frame, c.expected) << frame.left << ", " << frame.top << ", " << frame.right
                                     << ", " << frame.bottom;
        EXPECT_GE(frame.top, c.work_area.top) << "the title bar is off the screen";
        EXPECT_LE(frame.bottom, c.work_area.bottom) << "the page's bottom is off the screen";
    }
}

}  // namespace
}  // namespace vexlora::shell::detail
