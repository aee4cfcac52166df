/*
 * Tests the resampler. The filter names, the weight tables from resample_weights, whole-picture
 * resample, and the streaming path are all covered. The streaming path is start_row_resample, then
 * feed_rows any number of times, then finish_row_resample, and it must give the same bytes as
 * resample. Exact checks cover identity size, constant colour, nearest picks and Catmull-Rom
 * weights. Behaviour checks cover clamped ringing, zero sizes, large pictures split over threads,
 * arbitrary strip sizes, and 3-byte RGB input.
 */
#include "engine/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tess {
namespace {

const ResampleFilter FILTERS[] = {ResampleFilter::nearest, ResampleFilter::catmull_rom,
                                  ResampleFilter::lanczos3};

// Every byte, alpha included, gets i*37 + i/5 truncated to 8 bits, so neighbouring bytes differ.
// For example, byte 5 gets 185 + 1 = 186. Mixing up rows or channels therefore changes the output.
Picture pattern(std::uint32_t w, std::uint32_t h) {
    Picture p(w, h);
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        p.rgba[i] = static_cast<std::uint8_t>(i * 37 + i / 5);
    return p;
}

// Only the exact lowercase names are recognised. Any other text, including other cases, hyphenated
// forms and the empty string, falls back to lanczos3.
TEST(Resample, FilterTextIsExact) {
    EXPECT_EQ(resample_filter_from_text("nearest"), ResampleFilter::nearest);
    EXPECT_EQ(resample_filter_from_text("catmullrom"), ResampleFilter::catmull_rom);
    for (const char* text : {"lanczos", "Nearest", "", "catmull-rom", "bicubic"}) {
        EXPECT_EQ(resample_filter_from_text(text), ResampleFilter::lanczos3) << text;
    }
}

// Byte-for-byte equality is required with every filter, not just closeness.
TEST(Resample, PictureAtTheSizeComesBackUnchanged) {
    const Picture p = pattern(13, 9);
    for (const ResampleFilter f : FILTERS) EXPECT_EQ(resample(p, 13, 9, f).rgba, p.rgba);
}

// Every output's weights sum to 1, so a uniform colour must come through exactly in each channel,
// including alpha 130. This holds when enlarging, shrinking, mixing both across the two axes, and
// going to or from 1 x 1.
TEST(Resample, ConstantPictureStaysConstant) {
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    const Case cases[] = {
        {37, 23, 100, 7}, {5, 5, 13, 40}, {300, 200, 64, 64}, {64, 64, 64, 17},
        {9, 30, 40, 30},  {1, 1, 8, 8},   {8, 8, 1, 1},
    };
    for (const Case& c : cases) {
        Picture p(c.w, c.h);
        for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
            p.rgba[i] = 12, p.rgba[i + 1] = 200, p.rgba[i + 2] = 77, p.rgba[i + 3] = 130;
        }
        for (const ResampleFilter f : FILTERS) {
            const Picture out = resample(p, c.tw, c.th, f);
            ASSERT_EQ(out.width, c.tw);
            ASSERT_EQ(out.height, c.th);
            // Computed in size_t so tw*th*4 cannot overflow 32 bits.
            ASSERT_EQ(out.rgba.size(), std::size_t{c.tw} * c.th * 4);
            for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
                ASSERT_EQ(out.rgba[i], 12) << c.w << "x" << c.h << "->" << c.tw << "x" << c.th;
                ASSERT_EQ(out.rgba[i + 1], 200);
                ASSERT_EQ(out.rgba[i + 2], 77);
                ASSERT_EQ(out.rgba[i + 3], 130);
            }
        }
    }
}

// picked holds the source column containing each output centre (x + 0.5) * from / to. For 6 to 3
// the centres 1, 3 and 5 pick those columns. For 3 to 7, output 4 maps to 4.5*3/7 ≈ 1.93, which is
// column 1.
TEST(Resample, NearestTakesThePixelUnderEachCentre) {
    struct Case {
        std::uint32_t from, to;
        std::vector<std::uint8_t> picked;  // source column of each output column
    };
    const Case cases[] = {
        {4, 8, {0, 0, 1, 1, 2, 2, 3, 3}}, {6, 3, {1, 3, 5}}, {3, 2, {0, 2}}, {5, 1, {2}},
        {3, 7, {0, 0, 1, 1, 1, 2, 2}},
    };
    for (const Case& c : cases) {
        Picture row(c.from, 2);
        for (std::uint32_t x = 0; x < c.from; ++x) {
            for (std::uint32_t y = 0; y < 2; ++y) {
                std::uint8_t* px = row.pixel(x, y);
                // Red holds the column number, so an output's red byte names the source column it
                // came from.
                px[0] = static_cast<std::uint8_t>(x), px[1] = 10, px[2] = 20, px[3] = 30;
            }
        }
        // Horizontal alone, then both axes through the transposed case.
        const Picture out = resample(row, c.to, 2, ResampleFilter::nearest);
        for (std::uint32_t x = 0; x < c.to; ++x)
            EXPECT_EQ(out.pixel(x, 1)[0], c.picked[x]) << c.from << "->" << c.to;
        // Going from 2 rows to 5 also resamples vertically. Both source rows are identical, so row
        // 4 must show the same horizontal picks.
        const Picture both = resample(row, c.to, 5, ResampleFilter::nearest);
        for (std::uint32_t x = 0; x < c.to; ++x) EXPECT_EQ(both.pixel(x, 4)[0], c.picked[x]);
    }
}

// For each filter and ratio, every output must use between 1 and stride taps, all inside the
// source (first + count <= from). Its weights must sum to 1 within 1e-5. stride is the spacing
// between outputs' rows in the flat weights array, as the indexing below uses.
TEST(Resample, WeightsAreNormalisedAndInside) {
    struct Case {
        std::uint32_t from, to;
    };
    const Case cases[] = {{4000, 683}, {3000, 512}, {256, 1024}, {7, 3}, {3, 7}, {100, 99}, {1, 5}};
    for (const ResampleFilter f : FILTERS) {
        for (const Case& c : cases) {
            const ResampleWeights w = resample_weights(c.from, c.to, f);
            ASSERT_EQ(w.first.size(), c.to);
            for (std::uint32_t i = 0; i < c.to; ++i) {
                ASSERT_GE(w.count[i], 1u);
                ASSERT_LE(w.count[i], w.stride);
                ASSERT_LE(w.first[i] + w.count[i], c.from);
                double sum = 0;
                for (std::uint32_t k = 0; k < w.count[i]; ++k) sum += w.weights[i * w.stride + k];
                ASSERT_NEAR(sum, 1.0, 1e-5) << c.from << "->" << c.to << " output " << i;
            }
        }
    }
}

TEST(Resample, CatmullRomEnlargesWithThePublishedKernel) {
    // Doubling: output 4 is centred on source position 2.25, so its taps sit at
    // distances 1.75, 0.75, 0.25 and 1.25 from source pixels 0 to 3.
    const ResampleWeights w = resample_weights(16, 32, ResampleFilter::catmull_rom);
    ASSERT_EQ(w.first[4], 0u);
    ASSERT_EQ(w.count[4], 4u);
    // These are the Catmull-Rom values at those distances. At 0.25: 1.5*0.015625 - 2.5*0.0625 + 1
    // = 0.8671875. At 1.25: -0.5*1.953125 + 2.5*1.5625 - 5 + 2 = -0.0703125. The four already sum
    // to 1.
    const float expected[] = {-0.0234375f, 0.2265625f, 0.8671875f, -0.0703125f};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(w.weights[4 * w.stride + k], expected[k]);
}

TEST(Resample, LanczosWidensItsSupportWhenShrinking) {
    const auto sinc = [](double x) {
        return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    };
    // Enlarging: six taps in the ratio of sinc(x) sinc(x / 3).
    const ResampleWeights up = resample_weights(64, 128, ResampleFilter::lanczos3);
    ASSERT_EQ(up.count[40], 6u);  // centre 20.25: distances 2.75 ... 2.25
    // Comparing a ratio of two weights cancels whatever normalisation was applied to the whole
    // row.
    const double near = sinc(0.25) * sinc(0.25 / 3), far = sinc(0.75) * sinc(0.75 / 3);
    // Taps from source 17: pixel 19 lies 0.75 away, pixel 20 0.25.
    EXPECT_NEAR(up.weights[40 * up.stride + 3] / up.weights[40 * up.stride + 2], near / far, 1e-5);
    // Shrinking 4000 to 683: support 3 x 5.86 on each side.
    const ResampleWeights down = resample_weights(4000, 683, ResampleFilter::lanczos3);
    // 4000/683 ≈ 5.86, and 3 x 5.86 ≈ 17.6 on each side, so about 35 pixels fall inside. The
    // bounds allow for where the window edges land.
    EXPECT_GE(down.count[300], 34u);
    EXPECT_LE(down.count[300], 37u);

    // Columns alternating 0 and 255 shrunk by 4 average out instead of aliasing.
    Picture stripes(64, 4);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t* px = stripes.pixel(x, y);
            px[0] = px[1] = px[2] = (x % 2) ? 255 : 0;
            px[3] = 255;
        }
    // Nearest is left out: the centres (x + 0.5) * 4 land on even columns, such as 14 for output
    // 3, so it would give all 0.
    for (const ResampleFilter f : {ResampleFilter::catmull_rom, ResampleFilter::lanczos3}) {
        const Picture out = resample(stripes, 16, 4, f);
        // The mean of 0 and 255 is 127.5. Columns 2 to 13 keep clear of the borders, where the
        // window is cut off.
        for (std::uint32_t x = 2; x < 14; ++x) EXPECT_NEAR(out.pixel(x, 2)[0], 127.5, 2.0) << x;
    }
}

// Enlarging a hard 0 to 255 step by 4 with Lanczos3 rings past both ends of the byte range.
// Outputs below 20 lie over source columns below 5, and those from 28 lie over columns from 7.
TEST(Resample, RingingIsClampedNotWrapped) {
    Picture step(12, 1);
    for (std::uint32_t x = 0; x < 12; ++x) {
        std::uint8_t* px = step.pixel(x, 0);
        px[0] = px[1] = px[2] = x < 6 ? 0 : 255;
        px[3] = 255;
    }
    const Picture out = resample(step, 48, 3, ResampleFilter::lanczos3);
    // Undershoot next to the edge on the dark side and overshoot on the light one.
    for (std::uint32_t x = 0; x < 20; ++x) EXPECT_LE(out.pixel(x, 1)[0], 10) << x;
    for (std::uint32_t x = 28; x < 48; ++x) EXPECT_GE(out.pixel(x, 1)[0], 245) << x;
}

// A zero width or height must give an empty buffer with every filter.
TEST(Resample, ZeroSizeGivesAnEmptyPicture) {
    for (const ResampleFilter f : FILTERS) {
        EXPECT_TRUE(resample(pattern(10, 10), 0, 7, f).rgba.empty());
        EXPECT_TRUE(resample(pattern(10, 10), 7, 0, f).rgba.empty());
    }
}

TEST(Resample, LargePictureHasEveryRowComputed) {
    // Big enough to be split over threads: a vertical ramp must stay a ramp in
    // every output row, with no band left unwritten.
    Picture p(1000, 800);
    for (std::uint32_t y = 0; y < 800; ++y)
        for (std::uint32_t x = 0; x < 1000; ++x) {
            std::uint8_t* px = p.pixel(x, y);
            px[0] = px[1] = px[2] = static_cast<std::uint8_t>(20 + y / 4);
            // Alpha carries y % 256, so taking a wrong source row shows in alpha even where y/4
            // repeats a value over 4 rows.
            px[3] = y % 256;
        }
    // Nearest: every output row is exactly the source row under its centre.
    const Picture nearest = resample(p, 333, 555, ResampleFilter::nearest);
    for (std::uint32_t y = 0; y < 555; ++y) {
        // The source row floor((y + 0.5) * 800 / 555) is computed in integers. For example, y =
        // 554 gives 1109*800/1110 = 798.
        const std::uint32_t sy = (2 * y + 1) * 800 / (2 * 555);
        ASSERT_EQ(nearest.pixel(200, y)[0], 20 + sy / 4) << y;
        ASSERT_EQ(nearest.pixel(200, y)[3], sy % 256) << y;
    }
    // Opaque alpha everywhere, so each Lanczos output's alpha, a weighted sum of 255s, must come
    // out exactly 255.
    for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
    for (const auto& [w, h] :
         {std::pair{300u, 200u}, std::pair{1000u, 1300u}, std::pair{1700u, 800u}}) {
        const Picture out = resample(p, w, h, ResampleFilter::lanczos3);
        for (std::uint32_t y = 0; y < h; ++y) {
            // This is the ramp at the fractional source row (y + 0.5) * 800 / h - 0.5. The -0.375
            // is the average loss from y/4 rounding down: (0+1+2+3)/4/4.
            const double expected = 20 + ((y + 0.5) * 800.0 / h - 0.5) / 4 - 0.375;
            for (std::uint32_t x = 0; x < w; x += 97) {
                ASSERT_NEAR(out.pixel(x, y)[0], expected, 1.5)
                    << w << "x" << h << " at " << x << "," << y;
                ASSERT_EQ(out.pixel(x, y)[3], 255);
            }
        }
    }
}

// Each strip size must give exactly the bytes of a single resample call. Strips of 1 row are far
// fewer than the vertical taps need, so state must carry across feed_rows calls. Strips of 300
// exceed some heights.
TEST(Resample, RowsFedInAnyStripsGiveTheSamePicture) {
    // The decoder hands rows over in strips of its own choosing.
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    const Case cases[] = {
        {300, 700, 40, 90}, {30, 20, 97, 333}, {64, 500, 64, 17}, {50, 40, 20, 40}};
    for (const Case& c : cases) {
        const Picture p = pattern(c.w, c.h);
        for (const ResampleFilter f : FILTERS) {
            const Picture whole = resample(p, c.tw, c.th, f);
            for (const std::uint32_t strip : {1u, 7u, 129u, 300u}) {
                RowResampler r = start_row_resample(c.w, c.h, c.tw, c.th, f);
                for (std::uint32_t y = 0; y < c.h; y += strip) {
                    // std::min trims the last strip to the rows left. The last argument is the
                    // byte stride between source rows.
                    feed_rows(r, p.pixel(0, y), std::min(strip, c.h - y), std::size_t{c.w} * 4);
                }
                const Picture out = finish_row_resample(r);
                ASSERT_EQ(out.rgba, whole.rgba) << c.w << "x" << c.h << "->" << c.tw << "x" << c.th
                                                << " in strips of " << strip;
            }
        }
    }
}

TEST(Resample, RgbRowsGiveTheBytesOfOpaqueRgbaRows) {
    // Opaque pictures come from the decoder without an alpha channel; the
    // result must be what the same pixels with alpha 255 give.
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    const Case cases[] = {{300, 200, 37, 91}, {23, 17, 140, 60}, {1000, 3, 64, 64}};
    for (const Case& c : cases) {
        Picture opaque = pattern(c.w, c.h);
        std::vector<std::uint8_t> rgb;
        for (std::size_t i = 0; i < opaque.rgba.size(); i += 4) {
            // The RGBA reference gets alpha 255, and the first three bytes of each pixel are
            // copied into rgb, so both inputs hold the same colours.
            opaque.rgba[i + 3] = 255;
            rgb.insert(rgb.end(), opaque.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                       opaque.rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
        }
        for (const ResampleFilter f : FILTERS) {
            RowResampler r = start_row_resample(c.w, c.h, c.tw, c.th, f);
            const std::size_t stride = std::size_t{c.w} * 3;
            for (std::uint32_t y = 0; y < c.h; y += 5)
                feed_rows(r, rgb.data() + y * stride, std::min(5u, c.h - y), stride, 3);
            ASSERT_EQ(finish_row_resample(r).rgba, resample(opaque, c.tw, c.th, f).rgba)
                << c.w << "x" << c.h << "->" << c.tw << "x" << c.th;
        }
    }
}

}  // namespace
}  // namespace tess
