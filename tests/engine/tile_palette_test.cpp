#include "engine/tile_palette.hpp"

#include <gtest/gtest.h>

namespace tess {
namespace {

// Palette 0 where the map ends or the tile is flagged empty; no colours where the
// number names no palette.
TEST(TilePalette, NumberAndPaletteOfATile) {
    const std::vector<std::uint64_t> map = {3, 1, 9, 2};
    const std::vector<bool> empty = {false, true};
    const std::vector<std::vector<std::string>> palettes = {{"#000000"}, {"#111111"}, {"#222222"}};
    struct Case {
        std::size_t tile;
        std::uint64_t number;
        std::vector<std::string> palette;
    };
    const Case cases[] = {
        {0, 3, {}}, {1, 0, {"#000000"}}, {2, 9, {}}, {3, 2, {"#222222"}}, {4, 0, {"#000000"}}};
    for (const Case& c : cases) {
        EXPECT_EQ(tile_palette_number(map, empty, c.tile), c.number) << c.tile;
        EXPECT_EQ(tile_palette(palettes, map, empty, c.tile), c.palette) << c.tile;
    }
}

}  // namespace
}  // namespace tess
