/*
 * Checks colour texts in both directions, the eight-level reduction of a byte, nearest-colour
 * matching against a palette of texts, and seeded_hash against fixed values. The accepted forms
 * allow any number of leading '#', hex digits in either case, and '+' before a digit standing for
 * a leading zero, so "+f0a+0" is 0F, 0A, 00. color0_text writes a readable text back as "#RRGGBB"
 * in capitals and gives "#000000" for text it cannot read.
 */
#include "engine/color_text.hpp"

#include <gtest/gtest.h>

#include "engine/seeded_hash.hpp"

namespace tess {
namespace {

TEST(ColorText, ReadsEveryAcceptedForm) {
    struct Case {
        const char* text;
        Rgba color;
    };
    const Case cases[] = {
        {"#ff8000", {255, 128, 0, 255}},  {"FF8000", {255, 128, 0, 255}},
        {"##Ff8000", {255, 128, 0, 255}}, {"#+F+F+F", {15, 15, 15, 255}},
        {"#+f0a+0", {15, 10, 0, 255}},    {"###000000", {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_hex_color(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.color) << c.text;
    }
}

TEST(ColorText, RefusesEverythingElse) {
    for (const char* text :
         {"", "#", "#FF800", "#FF80000", "#GG0000", "#FF 800", "0xFF8000", "#-10000", "#+FF+FF",
          "#++0000", "#0+0000", "#FF8000\n", "#\xC3\xA9\xC3\xA9\xC3\xA9",
          "#\xC3\xA9"
          "0000"}) {
        EXPECT_FALSE(parse_hex_color(text)) << text;
    }
}

TEST(ColorText, WritesUpperCaseAndDerivesColorZero) {
    EXPECT_EQ(format_hex_color(10, 0, 255), "#0A00FF");
    EXPECT_EQ(format_hex_color(0x1A2B3Cu), "#1A2B3C");
    EXPECT_EQ(color0_text("#ff8000"), "#FF8000");
    EXPECT_EQ(color0_text("##Ff8000"), "#FF8000");
    EXPECT_EQ(color0_text("#+f+f+f"), "#0F0F0F");
    EXPECT_EQ(color0_text("#abc"), "#000000");
    EXPECT_EQ(color0_text("#1A2B3C"), "#1A2B3C");  // never reduced
}

TEST(ColorText, ThreeBitLevels) {
    const std::uint8_t levels[] = {0, 36, 73, 109, 146, 182, 219, 255};
    const int first_of_level[] = {0, 19, 55, 92, 128, 164, 201, 237, 256};
    for (int q = 0; q < 8; ++q) {
        // Each v from first_of_level[q] up to the next boundary reduces to levels[q]. Boundaries
        // sit halfway between levels, so 18 gives 0 and 19 gives 36.
        for (int v = first_of_level[q]; v < first_of_level[q + 1]; ++v) {
            EXPECT_EQ(level3(static_cast<std::uint8_t>(v)), levels[q]) << v;
            EXPECT_EQ(level3_index(static_cast<std::uint8_t>(v)), q) << v;
        }
        // The top three bits of a level give its index back.
        EXPECT_EQ(levels[q] >> 5, q);
    }
}

TEST(ColorMatching, NearestLowestIndexAndSkippedEntries) {
    struct Case {
        std::vector<std::string> palette;
        Rgba pixel;
        std::uint32_t index, distance;
    };
    // distance is the sum of squared channel differences. Ties go to the lower index: {0A0A0A,
    // 000000} at 5 gives 75 to both and index 0. Unreadable entries are skipped, and with none
    // readable the result is index 0 at 0xFFFFFFFF.
    const Case cases[] = {
        {{"#000000", "#FFFFFF"}, {128, 128, 128}, 1, 3 * 127 * 127},
        {{"#000000", "#FFFFFF"}, {127, 127, 127}, 0, 3 * 127 * 127},
        {{"#0A0A0A", "#000000"}, {5, 5, 5}, 0, 75},
        {{"nope", "#FFFFFF"}, {0, 0, 0}, 1, 3 * 255 * 255},
        {{"nope", "#12"}, {0, 0, 0}, 0, 0xFFFFFFFFu},
        {{}, {9, 9, 9}, 0, 0xFFFFFFFFu},
        // Entries beyond the sixteenth take part too.
        {std::vector<std::string>(17, "#FFFFFF"), {0, 0, 0}, 0, 3 * 255 * 255},
    };
    auto long_palette = std::vector<std::string>(17, "#FFFFFF");
    long_palette.push_back("#000000");
    for (const auto& c : cases) {
        const ColorMatch m = match_color(c.palette, c.pixel.r, c.pixel.g, c.pixel.b);
        EXPECT_EQ(m.index, c.index);
        EXPECT_EQ(m.distance, c.distance);
    }
    // The black entry at index 17 wins, past the first sixteen.
    EXPECT_EQ(match_color(long_palette, 0, 0, 0).index, 17u);
}

TEST(SeededHash, KnownValueAndSeedDependence) {
    EXPECT_EQ(seeded_hash(1, "#FF0000"), 14939423646359271748ull);
    // A different seed, or a different last digit, gives a different value for these inputs.
    EXPECT_NE(seeded_hash(2, "#FF0000"), seeded_hash(1, "#FF0000"));
    EXPECT_NE(seeded_hash(1, "#FF0001"), seeded_hash(1, "#FF0000"));
    EXPECT_EQ(seeded_hash(0, ""), 9445931171247383011ull);
}

}  // namespace
}  // namespace tess
