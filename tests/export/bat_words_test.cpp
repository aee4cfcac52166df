#include "export/bat_words.hpp"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(BatWord, PaletteAndWrappedAddress) {
    struct Case {
        std::uint64_t palette, pattern;
        std::uint32_t base;
        std::uint16_t word;
    };
    const Case cases[] = {
        {0, 0, 0x4000, 0x0400},
        {2, 1, 0x4000, 0x2401},
        {2, 1, 0x4000 + 15, 0x2401},       // low four bits of the base never show
        {2, 1, 0x4000 + 0x10000, 0x2401},  // nor bits from 16 up
        {0, 1, 0xFFF0, 0x0000},            // the address wraps at 65536
        {0, 2, 0xFFF0, 0x0001},
        {17, 0, 0, 0x1000},  // palette number is taken modulo 16
        {15, 0xFFF, 0, 0xFFFF},
        {3, 0x1000 + 5, 0, 0x3005},  // pattern indices wrap at 4096 cells of 16 words
        {0, 0, 0xFFFFFFFF, 0x0FFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bat_word(c.palette, c.pattern, c.base), c.word)
            << "palette " << c.palette << " pattern " << c.pattern << " base " << c.base;
    }
}

// A 2x2-tile picture: tile t shows pattern t + 1 with palette t + 1, tile 3 is flagged empty.
struct TwoByTwo {
    std::vector<std::uint64_t> to_pattern{1, 2, 3, 4};
    std::vector<std::uint64_t> map{1, 2, 3, 4};
    std::vector<bool> empty{false, false, false, true};
    BatTiles tiles() const { return {2, 2, to_pattern, map, empty}; }
};

TEST(BatWord, CellPlacementWithSignedOffsets) {
    const TwoByTwo pic;
    struct Case {
        std::uint32_t column, row, offset_x, offset_y;
        std::uint16_t word;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0x1001},
        {1, 0, 0, 0, 0x2002},
        {0, 1, 0, 0, 0x3003},
        {1, 1, 0, 0, 0x0000},  // flagged empty: palette 0, blank pattern
        {2, 0, 0, 0, 0x0000},  // right of the picture
        {0, 2, 0, 0, 0x0000},  // below it
        {2, 1, 2, 1, 0x1001},  // cell (2,1) shows tile 0
        {1, 1, 2, 1, 0x0000},  // left of the placed picture
        {2, 0, 2, 1, 0x0000},  // above it
        // An offset near 2^32 is a small negative difference: the picture starts
        // left of column 0 and its second column shows at column 0.
        {0, 0, 0xFFFFFFFF, 0, 0x2002},
        {1, 0, 0xFFFFFFFF, 0, 0x0000},
        {0, 0, 0, 0xFFFFFFFF, 0x3003},
        {0, 0, 0xFFFFFFFE, 0xFFFFFFFE, 0x0000},
        // A column near 2^32 with offset 0 is a negative difference too.
        {0xFFFFFFFF, 0, 0, 0, 0x0000},
        {0x80000000, 0, 0, 0, 0x0000},
    };
    for (const Case& c : cases) {
        const BatLayout layout{0, 0, c.offset_x, c.offset_y};
        EXPECT_EQ(cell_bat_word(c.column, c.row, layout, pic.tiles(), 0), c.word)
            << "cell (" << c.column << "," << c.row << ") offset (" << c.offset_x << ","
            << c.offset_y << ")";
    }
}

TEST(BatWord, ShortListsTakeDefaults) {
    const std::vector<std::uint64_t> to_pattern{1, 2};
    const std::vector<std::uint64_t> map{5};
    const std::vector<bool> no_flags;
    const BatTiles tiles{2, 1, to_pattern, map, no_flags};
    const BatLayout layout{};
    EXPECT_EQ(cell_bat_word(0, 0, layout, tiles, 0x4000), 0x5401);
    // No map entry: palette 0, but the tile keeps its pattern.
    EXPECT_EQ(cell_bat_word(1, 0, layout, tiles, 0x4000), 0x0402);
}

TEST(PaletteWord, NineBitsFromTopThreeBitsOfEachChannel) {
    struct Case {
        const char* text;
        std::uint16_t word;
    };
    const Case cases[] = {
        {"#FFFFFF", 0x01FF},
        {"#FF0000", 0x0038},
        {"#00FF00", 0x01C0},
        {"#0000FF", 0x0007},
        {"#242424", 0x0049},
        {"#B6B6B6", 0x016D},
        {"#000000", 0x0000},
        {"#ffffff", 0x01FF},
        {"FFFFFF", 0x01FF},
        {"##FFFFFF", 0x01FF},
        {"#1F3F5F", 0x0042},
        // Not colour texts.
        {"#FFF", 0},
        {"", 0},
        {"#GG0000", 0},
        {"white", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(palette_word(c.text), c.word) << c.text;
}

TEST(PaletteWord, MissingPaletteOrColorIsZero) {
    const std::vector<std::vector<std::string>> palettes{{"#FFFFFF"}, {}};
    EXPECT_EQ(palette_word_at(palettes, 0, 0), 0x01FF);
    EXPECT_EQ(palette_word_at(palettes, 0, 1), 0);
    EXPECT_EQ(palette_word_at(palettes, 1, 0), 0);
    EXPECT_EQ(palette_word_at(palettes, 7, 0), 0);
}

}  // namespace
}  // namespace tess
