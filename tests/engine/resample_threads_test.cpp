// The resampler splits the rows of each strip it is fed over up to eight
// threads, as many as the strip's work is worth; the split must not show in the
// result.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/resample.hpp"

namespace tess {
namespace {

TEST(ResampleThreads, EveryThreadSplitGivesTheSameBytes) {
    // 16384 x 128 to 4096 x 512: a quarter across (Lanczos3 about 24 taps,
    // Catmull-Rom 16) and four times down. A strip of one source row is worked on
    // one thread in both passes; on a machine with enough cores strips of 48, 80
    // and 128 rows take about 2, 3 and 6 threads across and as many down (fewer
    // for Catmull-Rom), each with its own boundaries.
    constexpr std::uint32_t w = 16384, h = 128, tw = 4096, th = 512;
    Picture source(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = source.pixel(x, y);
            px[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
            px[1] = static_cast<std::uint8_t>((x / 5) ^ (y * 11));
            px[2] = static_cast<std::uint8_t>(x * y);
            px[3] = static_cast<std::uint8_t>(255 - (x + y) % 97);
        }
    const auto fed_in_strips = [&](std::uint32_t strip, ResampleFilter f) {
        RowResampler r = start_row_resample(w, h, tw, th, f);
        for (std::uint32_t y = 0; y < h; y += strip)
            feed_rows(r, source.pixel(0, y), std::min(strip, h - y), std::size_t{w} * 4);
        return finish_row_resample(r);
    };
    for (const ResampleFilter f : {ResampleFilter::lanczos3, ResampleFilter::catmull_rom}) {
        const Picture one_thread = fed_in_strips(1, f);
        for (const std::uint32_t strip : {48u, 80u, 128u}) {
            const Picture split = fed_in_strips(strip, f);
            ASSERT_EQ(split.width, tw);
            ASSERT_EQ(split.height, th);
            ASSERT_TRUE(split.rgba == one_thread.rgba)
                << "strips of " << strip << " rows, filter " << static_cast<int>(f);
        }
        EXPECT_TRUE(resample(source, tw, th, f).rgba == one_thread.rgba);
    }
}

}  // namespace
}  // namespace tess
