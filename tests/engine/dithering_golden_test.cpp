// Whole tiles of Floyd-Steinberg diffusion and whole scaled masks, written out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/color_text.hpp"
#include "engine/dithering.hpp"

namespace tess {
namespace {

std::uint8_t u8(std::uint32_t v) {
    return static_cast<std::uint8_t>(v);
}

TEST(DitheringGolden, FloydSpreadsDownEveryRowOfTheTile) {
    // The first case is worked by hand. Black and white only; a pixel of 255 that
    // receives more stays 255 and passes nothing on, so the only errors are those
    // of (0, 0), (7, 0) and the pixels they reach:
    // - (0, 0) = 96 takes black and passes 96: 5/16 = 30 to (0, 1), whose 100
    //   becomes 130 and takes white (3/16 = 18 would leave it black at 118);
    // - (7, 0) = 96 takes black: 3/16 = 18 to (6, 1), whose 105 becomes 122.2
    //   after -0.8 from its left, and stays black (5/16 would make it white).
    // The second is a colour ramp over a palette of six, each channel diffused
    // in its own plane through all eight rows.
    struct Case {
        const char* name;
        std::function<Rgba(std::uint32_t, std::uint32_t)> pixel;
        Palette palette;
        std::vector<std::string> expected;  // palette index of each output pixel
    };
    const std::uint8_t W = 255;
    const std::uint8_t hand[2][8] = {{96, W, W, W, W, W, W, 96}, {100, W, W, W, W, W, 105, W}};
    const Case cases[] = {
        {"two errors by hand",
         [&](std::uint32_t x, std::uint32_t y) {
             const std::uint8_t v = y < 2 ? hand[y][x] : W;
             return Rgba{v, v, v, 255};
         },
         {"#000000", "#FFFFFF"},
         {"01111110", "11111101", "11111111", "11111111", "11111111", "11111111", "11111111",
          "11111111"}},
        {"color ramp",
         [](std::uint32_t x, std::uint32_t y) {
             return Rgba{u8(30 + x * 25), u8(200 - y * 22), u8((x * y * 7) % 256), 255};
         },
         {"#000000", "#FF0000", "#00FF00", "#0000FF", "#FFFFFF", "#808080"},
         {"22525555", "25255555", "02555555", "20555555", "05555555", "20505554", "05055551",
          "00555515"}},
    };
    for (const Case& c : cases) {
        Picture tile(8, 8);
        for (std::uint32_t y = 0; y < 8; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) {
                const Rgba v = c.pixel(x, y);
                std::uint8_t* px = tile.pixel(x, y);
                px[0] = v.r, px[1] = v.g, px[2] = v.b, px[3] = 200;
            }
        PaletteBuildResult palettes;
        palettes.palettes_raw = {c.palette};
        palettes.tile_palette_map = {0};
        palettes.empty_tiles = {false};
        const Picture out = apply_tile_palettes_with_dither(tile, palettes, "floyd");
        for (std::uint32_t y = 0; y < 8; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) {
                const Rgba want =
                    parse_hex_color(c.palette.at(std::size_t(c.expected[y][x] - '0'))).value();
                const std::uint8_t* got = out.pixel(x, y);
                EXPECT_EQ((Rgba{got[0], got[1], got[2], got[3]}), want)
                    << c.name << " at " << x << "," << y;
            }
    }
}

TEST(DitheringGolden, MaskBoxLeavesTheOddPixelOfItsMarginAfterIt) {
    // The box is centred at floor(margin / 2): an odd margin keeps its extra
    // pixel below or on the right. A digit is the mask value read, "." is 255.
    struct Case {
        std::uint32_t mw, mh, w, h;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // 2 / 1 is wider than 8 / 5: the box is 8 x 4 at (0, 0).
        {2, 1, 8, 5, {"00001111", "00001111", "00001111", "00001111", "........"}},
        // 1 / 2 is narrower than 5 / 8: 4 x 8 at (0, 0).
        {1, 2, 5, 8, {"0000.", "0000.", "0000.", "0000.", "1111.", "1111.", "1111.", "1111."}},
        // Margin 3 above and below: 6 x 3 at (0, 1).
        {2, 1, 6, 6, {"......", "000111", "000111", "000111", "......", "......"}},
        // Margin 5 beside: round(1 / 3 x 6) = 2 wide at (2, 0).
        {1, 3, 7, 6, {"..00...", "..00...", "..11...", "..11...", "..22...", "..22..."}},
        // Margin 3 beside, both axes scaled: 4 x 4 at (1, 0).
        {2, 2, 7, 4, {".0011..", ".0011..", ".2233..", ".2233.."}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> mask(std::size_t{c.mw} * c.mh);
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = u8(static_cast<std::uint32_t>(i));
        const auto out = resize_mask(mask, c.mw, c.mh, c.w, c.h, true);
        std::vector<std::string> rows;
        for (std::uint32_t y = 0; y < c.h; ++y) {
            std::string row;
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const std::uint8_t v = out.at(std::size_t{y} * c.w + x);
                row += v == 255 ? '.' : static_cast<char>('0' + v);
            }
            rows.push_back(row);
        }
        EXPECT_EQ(rows, c.expected) << c.mw << "x" << c.mh << " in " << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace tess
