/*
 * Checks fit_box and composite_over_fill. fit_box scales a w x h picture to fit inside tw x th at
 * its own aspect, rounds each side to at least 1 and centres the result. composite_over_fill lays
 * a picture at an offset over a canvas of one fill colour, blends by alpha with truncation and
 * drops whatever falls outside.
 */
#include "engine/compositing.hpp"

#include <gtest/gtest.h>

#include "../common/pictures.hpp"

namespace tess {
namespace {

using testing_support::make_picture;
using testing_support::pixel_at;

TEST(FitBox, ScaleRoundsEachSideAndCentres) {
    struct Case {
        std::uint32_t w, h, tw, th;
        FitBox expected;
    };
    const Case cases[] = {
        {200, 100, 256, 256, {0, 64, 256, 128}},
        {100, 200, 256, 256, {64, 0, 128, 256}},
        {256, 256, 256, 256, {0, 0, 256, 256}},
        {4000, 3000, 1024, 512, {170, 0, 683, 512}},
        {1000, 1, 16, 16, {0, 7, 16, 1}},  // 0.016 rounds to 0: at least 1
        {3, 2, 4, 4, {0, 0, 4, 3}},        // 2 x 4/3 = 2.67; floor(1 / 2)
        {10, 10, 0, 8, {0, 3, 1, 1}},      // nothing to fit into: placed at 0
    };
    // For 4000 x 3000 in 1024 x 512 the scale is 512 / 3000, giving a width of 682.67 rounded to
    // 683 and x = (1024 - 683) / 2 = 170.5, floored to 170.
    for (const Case& c : cases) {
        const FitBox b = fit_box(c.w, c.h, c.tw, c.th);
        EXPECT_EQ(b.x, c.expected.x) << c.w << "x" << c.h << " in " << c.tw << "x" << c.th;
        EXPECT_EQ(b.y, c.expected.y) << c.w << "x" << c.h << " in " << c.tw << "x" << c.th;
        EXPECT_EQ(b.width, c.expected.width) << c.w << "x" << c.h << " in " << c.tw << "x" << c.th;
        EXPECT_EQ(b.height, c.expected.height)
            << c.w << "x" << c.h << " in " << c.tw << "x" << c.th;
    }
}

TEST(Composite, SourceOverTruncates) {
    const Picture top = make_picture(3, 1, [](auto x, auto) {
        const std::uint8_t alpha[] = {0, 255, 128};
        return Rgba{200, 100, 50, alpha[x]};
    });
    // A 5 x 3 canvas with the 3-pixel picture at (1, 1): alpha 0 leaves the fill, 255 takes the
    // picture's colour and 128 blends the two.
    const Picture out = composite_over_fill(top, 5, 3, 1, 1, {10, 20, 30, 255});
    EXPECT_EQ(pixel_at(out, 0, 0), (Rgba{10, 20, 30, 255}));
    EXPECT_EQ(pixel_at(out, 1, 1), (Rgba{10, 20, 30, 255}));
    EXPECT_EQ(pixel_at(out, 2, 1), (Rgba{200, 100, 50, 255}));
    // 200 x 128/255 + 10 x (1 - 128/255) = 105.37; 100 -> 60.15; 50 -> 40.04
    EXPECT_EQ(pixel_at(out, 3, 1), (Rgba{105, 60, 40, 255}));
    EXPECT_EQ(pixel_at(out, 4, 1), (Rgba{10, 20, 30, 255}));
    // What falls outside the canvas is dropped.
    EXPECT_EQ(
        composite_over_fill(top, 2, 2, 0, 1, {1, 2, 3, 255}).rgba,
        (std::vector<std::uint8_t>{1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 200, 100, 50, 255}));
    // An x offset of 5 on a 2-wide canvas puts every pixel outside, so only the fill remains.
    EXPECT_EQ(composite_over_fill(top, 2, 2, 5, 0, {1, 2, 3, 255}).rgba,
              (std::vector<std::uint8_t>{1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255}));
    // A canvas of zero width has no pixels, whatever its height.
    EXPECT_TRUE(composite_over_fill(top, 0, 4, 0, 0, {}).rgba.empty());
}

}  // namespace
}  // namespace tess
