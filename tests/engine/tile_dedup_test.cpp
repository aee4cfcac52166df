#include "engine/tile_dedup.hpp"

#include <gtest/gtest.h>

#include "../common/pictures.hpp"

namespace tess {
namespace {

using testing_support::grey_colors;
using testing_support::grey_palette;
using testing_support::indexed_picture;

TEST(TileDedup, BlankFirstThenFirstUseOrder) {
    // 4 x 2 tiles: tile t is filled with colour index pattern[t].
    const int fill[] = {0, 3, 5, 3, 0, 5, 7, 3};
    const Picture p = indexed_picture(32, 16, grey_colors(),
                                      [&](auto x, auto y) { return fill[(y / 8) * 4 + x / 8]; });
    const std::vector<std::vector<std::string>> palettes = {grey_palette()};
    const std::vector<std::uint64_t> map(8, 0);
    std::vector<bool> empty(8, false);
    empty[6] = true;  // flagged empty: index 0, not encoded, whatever its pixels
    const TileDedup d = deduplicate_tiles(p, palettes, map, empty);
    EXPECT_EQ(d.unique.size(), 3u);
    EXPECT_EQ(d.unique[0], TilePattern{});
    EXPECT_EQ(d.tile_to_unique, (std::vector<std::uint64_t>{0, 1, 2, 1, 0, 2, 0, 1}));
    EXPECT_EQ(d.encoded_tiles, 7u);

    // A map entry beyond the palettes encodes as blank; a short map means palette 0.
    const std::vector<std::uint64_t> short_map = {0, 9};
    const TileDedup d2 = deduplicate_tiles(p, palettes, short_map, {});
    EXPECT_EQ(d2.tile_to_unique, (std::vector<std::uint64_t>{0, 0, 1, 2, 0, 1, 3, 2}));
}

}  // namespace
}  // namespace tess
