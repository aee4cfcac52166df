/*
 * Tests apply_tile_palettes_with_dither in its none, floyd and ordered modes, and also resize_mask
 * and combine_with_mask. Small helpers build solid pictures, set and read single pixels, and wrap
 * one palette into a PaletteBuildResult for every tile. The checks pin down exact mode text, the
 * Bayer matrix, pixels outside the tile grid, the fallbacks for empty tiles and missing palettes,
 * tie-breaking, the ordered offset, Floyd clamping and fraction handling, keeping diffusion inside
 * each tile, and leaving the input untouched. The mask tests cover stretching, box placement and
 * degenerate sizes.
 */
#include "engine/dithering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string_view>

#include "engine/color_text.hpp"

namespace tess {
namespace {

// Fills every pixel, stepping 4 bytes at a time through the RGBA buffer.
Picture solid(std::uint32_t w, std::uint32_t h, Rgba c) {
    Picture p(w, h);
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = c.r, p.rgba[i + 1] = c.g, p.rgba[i + 2] = c.b, p.rgba[i + 3] = c.a;
    }
    return p;
}

void set(Picture& p, std::uint32_t x, std::uint32_t y, Rgba c) {
    std::uint8_t* px = p.pixel(x, y);
    px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = c.a;
}

Rgba at(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* px = p.pixel(x, y);
    return {px[0], px[1], px[2], px[3]};
}

// Every tile on palette 0.
PaletteBuildResult one_palette(Palette palette, std::size_t tiles) {
    // The tiles count must cover the picture's tile count for each tile to have an explicit entry.
    PaletteBuildResult r;
    r.palettes_raw = {std::move(palette)};
    r.tile_palette_map.assign(tiles, 0);
    r.empty_tiles.assign(tiles, false);
    return r;
}

const Palette BLACK_WHITE = {"#000000", "#FFFFFF"};
// Most tests loop over all three modes, so a rule must hold for each mode.
const char* const MODES[] = {"none", "floyd", "ordered"};

TEST(Dithering, BayerMatrixIsTheStandardOne) {
    const BayerMatrix& m = bayer_matrix();
    // Besides fixing the first row and column, the test requires all 64 entries to be 0 to 63 with
    // none repeated.
    const std::uint8_t row0[8] = {0, 32, 8, 40, 2, 34, 10, 42};
    const std::uint8_t col0[8] = {0, 48, 12, 60, 3, 51, 15, 63};
    std::vector<int> all;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(m[0][i], row0[i]);
        EXPECT_EQ(m[i][0], col0[i]);
        for (int j = 0; j < 8; ++j) all.push_back(m[i][j]);
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(64);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

TEST(Dithering, ModeTextIsExact) {
    EXPECT_EQ(dither_mode_from_text("floyd"), DitherMode::floyd);
    EXPECT_EQ(dither_mode_from_text("ordered"), DitherMode::ordered);
    // Any other text, including a case difference or a trailing space, falls back to none.
    for (const char* text : {"none", "", "Floyd", "ORDERED", "floyd "}) {
        EXPECT_EQ(dither_mode_from_text(text), DitherMode::none) << text;
    }
}

TEST(Dithering, PixelsOutsideTheTileGridAreKept) {
    struct Case {
        std::uint32_t w, h;
    };
    // In 7 x 20 no tile fits across, in 20 x 7 none fits down, and in 20 x 13 the grid is 2 x 1,
    // leaving columns 16-19 and rows 8-12 outside it.
    for (const Case c : {Case{7, 20}, Case{20, 7}, Case{20, 13}}) {
        Picture p = solid(c.w, c.h, {100, 50, 200, 77});
        const auto pal = one_palette(BLACK_WHITE, p.tile_count());
        for (const char* mode : MODES) {
            const Picture out = apply_tile_palettes_with_dither(p, pal, mode);
            for (std::uint32_t y = 0; y < c.h; ++y) {
                for (std::uint32_t x = 0; x < c.w; ++x) {
                    const bool in_grid = x < p.tiles_x() * 8 && y < p.tiles_y() * 8;
                    const Rgba got = at(out, x, y);
                    if (in_grid) {
                        // Every pixel inside the grid comes out opaque in all modes, even though
                        // the source alpha is 77.
                        EXPECT_EQ(got.a, 255);
                    } else {
                        ASSERT_EQ(got, (Rgba{100, 50, 200, 77}))
                            << c.w << "x" << c.h << " " << mode << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(Dithering, EmptyTilesAndMissingPalettesKeepTheirColors) {
    // Tile 0 empty, tile 1 on a palette that does not exist, tile 2 on a palette
    // with no colour texts, tile 3 beyond the map (palette 0) and the flags.
    Picture p = solid(32, 8, {100, 50, 200, 0});
    PaletteBuildResult pal;
    pal.palettes_raw = {BLACK_WHITE, {"bad", "#12345"}};
    pal.tile_palette_map = {0, 7, 1};
    pal.empty_tiles = {true, false, false};
    for (const char* mode : MODES) {
        const Picture out = apply_tile_palettes_with_dither(p, pal, mode);
        EXPECT_EQ(at(out, 3, 3), (Rgba{100, 50, 200, 0})) << mode;     // empty: as it was
        // A tile whose palette index is out of range keeps its colour but becomes opaque.
        EXPECT_EQ(at(out, 11, 3), (Rgba{100, 50, 200, 255})) << mode;  // no palette 7
        // The same holds for a palette none of whose texts parse as a colour.
        EXPECT_EQ(at(out, 19, 3), (Rgba{100, 50, 200, 255})) << mode;  // no colour text
        const Rgba mapped = at(out, 27, 3);                            // palette 0
        EXPECT_TRUE(mapped == (Rgba{0, 0, 0, 255}) || mapped == (Rgba{255, 255, 255, 255}));
        // (100, 50, 200) differs from black by 100, 50, 200 and from white by 155, 205, 55, so the
        // undithered mapping picks black.
        if (std::string_view(mode) == "none") {
            EXPECT_EQ(mapped, (Rgba{0, 0, 0, 255}));
        }
    }
}

TEST(Dithering, ColorsOfThePaletteComeOutUnchanged) {
    // Every pixel a 3-bit colour of the palette: no error, and the ordered offset
    // (at most 16) never reaches another 3-bit colour.
    const Palette palette = {"#000000", "#249249", "#6DB6FF", "#FFDB24", "#926D00"};
    const Rgba colors[] = {{0, 0, 0, 255},
                           {36, 146, 73, 255},
                           {109, 182, 255, 255},
                           {255, 219, 36, 255},
                           {146, 109, 0, 255}};
    Picture p(8, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) set(p, x, y, colors[(x * 3 + y) % 5]);
    const auto pal = one_palette(palette, 1);
    for (const char* mode : MODES) {
        // The output must match the input byte for byte, because each pixel is already an opaque
        // palette colour.
        EXPECT_EQ(apply_tile_palettes_with_dither(p, pal, mode).rgba, p.rgba) << mode;
    }
}

TEST(Dithering, EqualDistancesTakeTheEarlierEntry) {
    // #0A0A0A and #000000 both differ from (5, 5, 5) by 5 per channel. The unparsable entry is
    // skipped, and the tie goes to the earlier index 1.
    const Palette palette = {"#FFFFFF", "#0A0A0A", "not a color", "#000000"};
    const auto out = apply_tile_palettes_with_dither(solid(8, 8, {5, 5, 5, 255}),
                                                     one_palette(palette, 1), "none");
    EXPECT_EQ(at(out, 4, 4), (Rgba{10, 10, 10, 255}));
}

TEST(Dithering, OrderedGreyFollowsTheBayerThreshold) {
    const auto out = apply_tile_palettes_with_dither(solid(16, 8, {128, 128, 128, 255}),
                                                     one_palette(BLACK_WHITE, 2), "ordered");
    const BayerMatrix& m = bayer_matrix();
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            // The Bayer value repeats per tile, indexed by the position within the tile. Below 32
            // the offset pushes 128 toward black; from 32 upward it stays white.
            const std::uint8_t v = m[y][x % 8] < 32 ? 0 : 255;
            ASSERT_EQ(at(out, x, y), (Rgba{v, v, v, 255})) << x << "," << y;
        }
    }
}

TEST(Dithering, OrderedOffsetRunsFromMinus16) {
    // 17 at tile position (0, 0) is lowered to 1 and takes black; at (1, 0)
    // (M = 32) it stays 17 and takes #202020.
    Picture p = solid(8, 8, {17, 17, 17, 255});
    const auto out =
        apply_tile_palettes_with_dither(p, one_palette({"#000000", "#202020"}, 1), "ordered");
    EXPECT_EQ(at(out, 0, 0), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(at(out, 1, 0), (Rgba{32, 32, 32, 255}));
}

TEST(Dithering, FloydErrorUsesTheClampedValueAndKeepsTheTruncatedFraction) {
    // Red only, palette 0 / 220 / 255. Row 0 is worked out by hand.
    const Palette palette = {"#000000", "#DC0000", "#FF0000"};
    struct Case {
        const char* name;
        std::uint8_t row[3];
        std::uint8_t expected[3];
    };
    const Case cases[] = {
        // 46 -> 0 passes 20.125 on; 250 + 20.125 clamps to 255, matches 255 and
        // passes nothing; 107 then takes 0 (unclamped it would receive 6.6 and
        // take 220).
        {"clamped", {46, 250, 107}, {0, 255, 0}},
        // 2 -> 0 passes 0.875; 109.875 is matched as 109 (takes 0) and passes
        // 109.875 * 7 / 16 = 48.07; 63 + 48.07 is matched as 111 and takes 220
        // (passing only 109 would leave 110, a tie that black wins).
        {"fraction", {2, 109, 63}, {0, 0, 220}},
    };
    for (const Case& c : cases) {
        // Only row 0 is set; the rest of the tile is black, and only row 0 is checked.
        Picture p = solid(8, 8, {0, 0, 0, 255});
        for (std::uint32_t x = 0; x < 3; ++x) set(p, x, 0, {c.row[x], 0, 0, 255});
        const auto out = apply_tile_palettes_with_dither(p, one_palette(palette, 1), "floyd");
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(at(out, x, 0).r, c.expected[x]) << c.name << x;
    }
}

TEST(Dithering, FloydStaysInsideEachTile) {
    // A grey gradient tile rendered alone and as the second of two tiles after a
    // very different one: identical, so no error crosses a tile edge.
    Picture tile(8, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const auto v = static_cast<std::uint8_t>(40 + x * 20 + y * 3);
            set(tile, x, y, {v, v, v, 255});
        }
    Picture pair = solid(16, 8, {200, 200, 200, 255});
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) set(pair, 8 + x, y, at(tile, x, y));
    const Palette palette = {"#000000", "#555555", "#AAAAAA", "#FFFFFF"};
    const auto alone = apply_tile_palettes_with_dither(tile, one_palette(palette, 1), "floyd");
    const auto both = apply_tile_palettes_with_dither(pair, one_palette(palette, 2), "floyd");
    bool dithered = false;
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            // The second tile of the pair must equal the tile rendered alone, so no error crosses
            // in from the left tile.
            ASSERT_EQ(at(both, 8 + x, y), at(alone, x, y)) << x << "," << y;
            const auto plain =
                apply_tile_palettes_with_dither(tile, one_palette(palette, 1), "none");
            dithered |= !(at(plain, x, y) == at(alone, x, y));
        }
    // This guards the fixture: if floyd changed nothing, the comparison above would prove nothing.
    EXPECT_TRUE(dithered) << "the fixture should show some diffusion";
}

TEST(Dithering, InputIsNotChanged) {
    const Picture p = solid(16, 16, {90, 90, 90, 255});
    // The function returns a new picture, and the source must stay unchanged in every mode.
    const Picture copy = p;
    for (const char* mode : MODES)
        apply_tile_palettes_with_dither(p, one_palette(BLACK_WHITE, 4), mode);
    EXPECT_EQ(p.rgba, copy.rgba);
}

TEST(ResizeMask, StretchCopiesOrScales) {
    const std::vector<std::uint8_t> mask = {0, 255, 10, 200};
    EXPECT_EQ(resize_mask(mask, 2, 2, 2, 2, false), mask);
    const std::vector<std::uint8_t> up = {0,  0,  255, 255, 0,  0,  255, 255,
                                          10, 10, 200, 200, 10, 10, 200, 200};
    // Doubling each side turns every mask value into a 2 x 2 block.
    EXPECT_EQ(resize_mask(mask, 2, 2, 4, 4, false), up);
    // A list shorter than its size reads 255 beyond its end.
    const std::vector<std::uint8_t> short_mask = {0, 0, 0};
    EXPECT_EQ(resize_mask(short_mask, 2, 2, 2, 2, false),
              (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

TEST(ResizeMask, KeepRatioPlacesTheMaskInItsBox) {
    // A 2 x 1 mask in 256 x 256 fills a 256 x 128 box starting at row 64. Everything outside the
    // box reads 255, meaning no dithering.
    const auto out = resize_mask({0, 100}, 2, 1, 256, 256, true);
    ASSERT_EQ(out.size(), 256u * 256u);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const std::uint8_t expected = (y < 64 || y >= 192) ? 255 : (x < 128 ? 0 : 100);
            ASSERT_EQ(out[y * 256 + x], expected) << x << "," << y;
        }
    }
}

TEST(ResizeMask, DegenerateMasksDitherNothing) {
    struct Case {
        const char* name;
        std::uint32_t mw, mh;
        std::size_t length;
    };
    // Each case leaves either no usable values or a box with a zero side, so every output pixel is
    // 255.
    const Case cases[] = {
        {"too wide for a row", 2000, 1, 2000},
        {"too high for a column", 1, 2000, 2000},
        {"no columns", 0, 4, 4},
        {"no rows", 4, 0, 4},
        {"no size at all", 0, 0, 4},
        {"empty list", 8, 8, 0},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> mask(c.length, 0);
        EXPECT_EQ(resize_mask(mask, c.mw, c.mh, 256, 256, true),
                  std::vector<std::uint8_t>(256 * 256, 255))
            << c.name;
    }
    // A target with a zero side yields an empty mask in either mode.
    EXPECT_TRUE(resize_mask({0}, 1, 1, 0, 16, true).empty());
    EXPECT_TRUE(resize_mask({0}, 1, 1, 16, 0, false).empty());
}

TEST(CombineWithMask, ThresholdIs128) {
    const Picture dithered = solid(4, 1, {1, 2, 3, 4});
    const Picture plain = solid(4, 1, {9, 8, 7, 6});
    // Values below 128 take the dithered pixel and 128 or more take the plain one. Pixel 3 has no
    // mask entry and takes the plain pixel.
    const auto out = combine_with_mask(dithered, plain, {127, 128, 0});  // pixel 3 beyond
    EXPECT_EQ(at(out, 0, 0), (Rgba{1, 2, 3, 4}));
    EXPECT_EQ(at(out, 1, 0), (Rgba{9, 8, 7, 6}));
    EXPECT_EQ(at(out, 2, 0), (Rgba{1, 2, 3, 4}));
    EXPECT_EQ(at(out, 3, 0), (Rgba{9, 8, 7, 6}));
}

}  // namespace
}  // namespace tess
