/*
 * Tests encode_tile_planar, which encodes the 8 x 8 tile at a given tile position of a picture
 * into a TilePattern. Each pixel is matched to the closest colour of a palette of hex strings, and
 * the index is stored as bitplanes. Bytes 2r and 2r+1 hold planes 0 and 1 of row r, bytes 16+2r
 * and 17+2r hold planes 2 and 3, and column 0 is bit 7. A palette without usable colours gives a
 * blank pattern. While the shared flag DEBUG_TILE_LOGGED is clear, one call writes a diagnostic to
 * stderr and sets it.
 */
#include "engine/tile_encoder.hpp"

#include <gtest/gtest.h>

#include "../common/pictures.hpp"

namespace tess {
namespace {

using testing_support::grey_colors;
using testing_support::grey_palette;
using testing_support::indexed_picture;

TEST(TileEncoder, Bitplanes) {
    struct Case {
        const char* name;
        int (*index_at)(std::uint32_t, std::uint32_t);
        TilePattern expected;
    };
    // Index 1 sets only plane 0, the even bytes up to 14. Index 15 in column 0 sets bit 7 in all
    // 32 bytes, giving 0x80. Index 2 at (7,0) sets bit 0 of byte 1, which is plane 1 of row 0.
    TilePattern all_one{}, left_fifteen{}, one_two{}, rows{};
    for (int i = 0; i < 16; i += 2) all_one[i] = 0xFF;
    left_fifteen.fill(0x80);
    one_two[1] = 0x01;
    // Row r takes index r: plane n of row r is full when bit n of r is set.
    for (int r = 0; r < 8; ++r) {
        // Plane 3 stays empty because r never reaches 8.
        rows[2 * r] = (r & 1) ? 0xFF : 0;
        rows[2 * r + 1] = (r & 2) ? 0xFF : 0;
        rows[16 + 2 * r] = (r & 4) ? 0xFF : 0;
    }
    const Case cases[] = {
        {"all index 1", [](std::uint32_t, std::uint32_t) { return 1; }, all_one},
        {"left column 15", [](std::uint32_t x, std::uint32_t) { return x == 0 ? 15 : 0; },
         left_fifteen},
        {"index 2 at (7,0)",
         [](std::uint32_t x, std::uint32_t y) { return x == 7 && y == 0 ? 2 : 0; }, one_two},
        {"row r takes r", [](std::uint32_t, std::uint32_t y) { return int(y); }, rows},
        {"all index 0", [](std::uint32_t, std::uint32_t) { return 0; }, TilePattern{}},
    };
    for (const auto& c : cases) {
        const Picture p = indexed_picture(8, 8, grey_colors(), c.index_at);
        EXPECT_EQ(encode_tile_planar(p, 0, 0, grey_palette()), c.expected) << c.name;
    }
}

TEST(TileEncoder, DropsIndexBitsAboveThree) {
    // Entry 17 is the only white: its index is stored like 1.
    std::vector<std::string> palette(17, "#000000");
    palette.push_back("#FFFFFF");
    const Picture p = indexed_picture(8, 8, {{255, 255, 255}}, [](auto, auto) { return 0; });
    TilePattern expected{};
    // Only plane 0 is full, as for index 1.
    for (int i = 0; i < 16; i += 2) expected[i] = 0xFF;
    EXPECT_EQ(encode_tile_planar(p, 0, 0, palette), expected);
}

// A palette with no entries, or one holding "x" and a five-digit hex string, gives a blank pattern
// rather than an error.
TEST(TileEncoder, PaletteWithoutColorsGivesBlankPattern) {
    const Picture p = indexed_picture(8, 8, grey_colors(), [](auto x, auto) { return int(x); });
    EXPECT_EQ(encode_tile_planar(p, 0, 0, {}), TilePattern{});
    EXPECT_EQ(encode_tile_planar(p, 0, 0, {"x", "#12345"}), TilePattern{});
}

TEST(TileEncoder, DiagnosticOncePerClearing) {
    const Picture p =
        indexed_picture(32, 24, grey_colors(), [](auto x, auto y) { return int((x + y) % 16); });
    std::vector<std::string> palette = grey_palette();
    palette[2] = "bad";
    // Cleared first because another encode call may already have set it.
    DEBUG_TILE_LOGGED.store(false);
    testing::internal::CaptureStderr();
    const TilePattern first = encode_tile_planar(p, 3, 2, palette);
    encode_tile_planar(p, 1, 1, palette);
    const std::string log = testing::internal::GetCapturedStderr();
    // Only palette entries 0 to 3 and the tile's top-left 2 x 2 pixels are listed, even with 16
    // colours. Tile (3,2) starts at pixel (24,16), where (24+16)%16 = 8 gives grey 136. The second
    // call at (1,1) adds nothing.
    EXPECT_EQ(log,
              "DEBUG encode_tile_planar: tile (3,2) palette has 16 colors\n"
              "  palette[0] = #000000 -> rgba(0,0,0)\n"
              "  palette[1] = #111111 -> rgba(17,17,17)\n"
              "  palette[2] = bad -> PARSE FAILED\n"
              "  palette[3] = #333333 -> rgba(51,51,51)\n"
              "  pixel(24,16) rgb(136,136,136) -> color_idx 8 (dist=0)\n"
              "  pixel(25,16) rgb(153,153,153) -> color_idx 9 (dist=0)\n"
              "  pixel(24,17) rgb(153,153,153) -> color_idx 9 (dist=0)\n"
              "  pixel(25,17) rgb(170,170,170) -> color_idx 10 (dist=0)\n"
              "DEBUG: tile data = " +
                  byte_list(first.data(), 16) + "\n");
    EXPECT_TRUE(DEBUG_TILE_LOGGED.load());
}

}  // namespace
}  // namespace tess
