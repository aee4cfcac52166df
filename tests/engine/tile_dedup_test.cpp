#include "engine/tile_dedup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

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

TEST(TileDedup, RepeatsPointAtTheirFirstOccurrence) {
    // Twelve different tiles (one lit pixel each, at its own place), then the same
    // twelve again on the next tile row.
    constexpr std::uint32_t DIFFERENT = 12;
    const Picture p = indexed_picture(8 * DIFFERENT, 16, grey_colors(), [](auto x, auto y) {
        const std::uint32_t k = x / 8;
        return x % 8 + 8 * (y % 8) == k ? 1 + k % 15 : 0u;
    });
    const TileDedup d = deduplicate_tiles(p, {grey_palette()}, {}, {});
    std::vector<std::uint64_t> first(DIFFERENT);
    std::iota(first.begin(), first.end(), 1);
    std::vector<std::uint64_t> expected = first;
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(d.tile_to_unique, expected);
    EXPECT_EQ(d.unique.size(), DIFFERENT + 1);
    EXPECT_EQ(d.encoded_tiles, 2 * DIFFERENT);
}

// Patterns that differ only in their last byte, more of them than the table
// first has room for.
std::vector<TilePattern> last_byte_patterns(std::size_t n) {
    std::vector<TilePattern> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i][PATTERN_BYTES - 1] = static_cast<std::uint8_t>(1 + i);
    return out;
}

TEST(UniquePatterns, EqualHashesStillNeedEqualPatterns) {
    struct Case {
        const char* name;
        UniquePatterns::Hash hash;
    };
    const Case cases[] = {
        {"the whole pattern", pattern_hash},
        {"two patterns a hash", [](const TilePattern& p) -> std::uint64_t { return p[31] / 2; }},
        {"every pattern alike", [](const TilePattern&) -> std::uint64_t { return 0x5EED; }},
    };
    const std::vector<TilePattern> patterns = last_byte_patterns(100);
    std::vector<std::uint64_t> expected(patterns.size());
    std::iota(expected.begin(), expected.end(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniquePatterns unique(c.hash);
        // The index each pattern got, 0 where it was wrongly taken as new or as known.
        std::vector<std::uint64_t> first, again;
        for (const TilePattern& p : patterns) {
            const UniquePatterns::Found f = unique.find_or_add(p);
            first.push_back(f.added ? f.index : 0);
        }
        // Again, last first: each keeps the index of its first sight.
        for (std::size_t i = patterns.size(); i-- > 0;) {
            const UniquePatterns::Found f = unique.find_or_add(patterns[i]);
            again.insert(again.begin(), f.added ? 0 : f.index);
        }
        EXPECT_EQ(first, expected);
        EXPECT_EQ(again, expected);
        const UniquePatterns::Found blank = unique.find_or_add(TilePattern{});
        EXPECT_EQ(blank.index, 0u);
        EXPECT_FALSE(blank.added);
        ASSERT_EQ(unique.list().size(), patterns.size() + 1);
        EXPECT_EQ(unique.list()[0], TilePattern{});
        EXPECT_TRUE(std::equal(patterns.begin(), patterns.end(), unique.list().begin() + 1));
    }
}

}  // namespace
}  // namespace tess
