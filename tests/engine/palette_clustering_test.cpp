/*
 * Tests the palette clustering of 8 x 8 tiles and the text of its log. The pictures are built by
 * painting whole tiles with packed 0xRRGGBB colours. PaletteClusteringTest calls cluster_palettes
 * and keeps the log text of its trace, so a test can check both the result (sixteen palettes raw
 * and padded, each tile's palette and which tiles are empty) and the exact log.
 * ClusteringLogFileTest gives each test a fresh temporary directory, so that
 * build_palettes_for_tiles writes its log file there and the file can be read back. Ties in the
 * clustering follow seeded_hash, so the tests work out the expected winner from the hash for each
 * seed.
 */
#include "engine/palette_clustering.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "engine/clustering_log.hpp"
#include "engine/color_text.hpp"
#include "engine/seeded_hash.hpp"

namespace tess {
namespace {

// Colours are packed as 0xRRGGBB, the form set_pixel and text take.
constexpr std::uint32_t kBlack = 0x000000, kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00;

// Splits 0xRRGGBB into its bytes and makes the pixel opaque. For example, 0xFF8000 becomes (255,
// 128, 0, 255).
void set_pixel(Picture& pic, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
    std::uint8_t* px = pic.pixel(x, y);
    px[0] = static_cast<std::uint8_t>(rgb >> 16);
    px[1] = static_cast<std::uint8_t>(rgb >> 8);
    px[2] = static_cast<std::uint8_t>(rgb);
    px[3] = 255;
}

Picture filled(std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    Picture pic(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) set_pixel(pic, x, y, rgb);
    }
    return pic;
}

// Paints tile `t` of a one-row picture: the first `first` pixels (row order) in
// `a`, the rest in `b`.
void paint_tile(Picture& pic, std::uint32_t t, std::uint32_t a, std::uint32_t b = 0,
                int first = 64) {
    // i % 8 is the column and i / 8 the row, so tile t covers x from 8t to 8t + 7 and y from 0 to
    // 7. With first = 63, only the last pixel takes b.
    for (int i = 0; i < 64; ++i) set_pixel(pic, t * 8 + i % 8, i / 8, i < first ? a : b);
}

std::string text(std::uint32_t rgb) {
    // The tests expect upper-case hex, for example "#FF0000".
    return format_hex_color(rgb);
}

// Builds the list in the log's notation, for example ["#000000", "#FF0000"].
std::string quoted_list(const std::vector<std::uint32_t>& colors) {
    std::string out = "[";
    for (std::size_t i = 0; i < colors.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += text(colors[i]);
        out += '"';
    }
    return out + "]";
}

// Runs the clustering without writing its log; the log text of the last run is
// kept.
class PaletteClusteringTest : public ::testing::Test {
  protected:
    PaletteBuildResult run(const Picture& pic, std::uint8_t palettes,
                           const std::string& bg = "#000000",
                           const std::vector<std::int32_t>& groups = {}, std::uint64_t seed = 1) {
        // The trace is turned into text right away, so read_log reflects only the most recent run.
        PaletteClustering c = cluster_palettes(pic, palettes, bg, groups, seed);
        log_ = clustering_log_text(c.trace);
        return std::move(c.result);
    }
    const std::string& read_log() const { return log_; }
    // The "Initial clusters" lines of the last log.
    std::string initial_clusters() const {
        const std::string head = "Initial clusters (after seeding):\n";
        const auto from = log_.find(head) + head.size();
        return log_.substr(from, log_.find("\n--- Iteration 1") - from);
    }

    std::string log_;
};

// The log file goes into TMPDIR; each test gets a fresh one.
class ClusteringLogFileTest : public ::testing::Test {
  protected:
    std::filesystem::path log_path() const { return dir_ / "tessaline_clustering.log"; }
    std::string read_file() const {
        std::ifstream in(log_path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // dir_ is declared after tmpdir_ and so is initialised after it, which lets it read
    // tmpdir_.dir.path.
    const testing_support::TmpdirHere tmpdir_;
    const std::filesystem::path dir_ = tmpdir_.dir.path;
};

// Compares all four fields of the result, not just the palettes.
bool same_result(const PaletteBuildResult& a, const PaletteBuildResult& b) {
    return a.palettes16 == b.palettes16 && a.palettes_raw == b.palettes_raw &&
           a.tile_palette_map == b.tile_palette_map && a.empty_tiles == b.empty_tiles;
}

// Every palette must be colour 0 alone in raw form, and sixteen copies of it once padded.
void expect_all_color0(const PaletteBuildResult& r, const std::string& c0) {
    ASSERT_EQ(r.palettes16.size(), 16u);
    ASSERT_EQ(r.palettes_raw.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(r.palettes16[i], Palette(16, c0));
        EXPECT_EQ(r.palettes_raw[i], Palette{c0});
    }
}

TEST_F(PaletteClusteringTest, PictureWithoutTilesGivesColor0PalettesAndABareLog) {
    // A side under 8 pixels leaves no whole tile: 7 x 16 has zero columns and 16 x 7 has zero
    // rows.
    for (const auto& [w, h] : {std::pair{7u, 16u}, std::pair{16u, 7u}, std::pair{0u, 0u}}) {
        // The lower-case "#ff8000" comes back as "#FF8000". The groups and the seed change nothing
        // when there are no tiles, apart from the seed printed in the log.
        const auto r = run(filled(w, h, kRed), 4, "#ff8000", {0, 1}, 7);
        expect_all_color0(r, "#FF8000");
        EXPECT_TRUE(r.tile_palette_map.empty());
        EXPECT_TRUE(r.empty_tiles.empty());

        // The log still has its head and six iteration headings, but no palette lines.
        std::string expected =
            "=== CLUSTERING LOG ===\n\nSeed: 7\n\nInitial clusters (after seeding):\n\n";
        for (int k = 1; k <= 6; ++k) expected += "--- Iteration " + std::to_string(k) + " ---\n\n";
        EXPECT_EQ(read_log(), expected);
    }
}

TEST_F(PaletteClusteringTest, PixelsOutsideTheTileGridTakePartInNothing) {
    // A 20 x 20 picture has 2 x 2 whole tiles. The 0x123456 strip at columns and rows 16 to 19 is
    // outside them, so it reaches no palette.
    Picture pic = filled(20, 20, 0x123456);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) set_pixel(pic, x, y, kRed);
    }
    const auto r = run(pic, 16);
    EXPECT_EQ(r.tile_palette_map, std::vector<std::uint64_t>(4, 0));
    EXPECT_EQ(r.empty_tiles, std::vector<bool>(4, false));
    EXPECT_EQ(r.palettes_raw[0], (Palette{"#000000", "#FF0000"}));
    for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(r.palettes_raw[i], Palette{"#000000"});
}

TEST_F(PaletteClusteringTest, PictureOfColor0IsAllEmptyAndKeepsTheNaturalOrder) {
    // Constraints on empty tiles change nothing.
    const auto r = run(filled(32, 16, 0xFF8000), 16, "ff8000", {3, 3, 5, -1, 16, 9, 0, 1});
    expect_all_color0(r, "#FF8000");
    EXPECT_EQ(r.tile_palette_map, std::vector<std::uint64_t>(8, 0));
    EXPECT_EQ(r.empty_tiles, std::vector<bool>(8, true));
    EXPECT_EQ(initial_clusters(), "");
    // In the last iteration, all eight empty tiles count for palette 0, and its only colour is
    // colour 0.
    EXPECT_NE(read_log().find("--- Iteration 6 ---\n  Palette 0 (8 tiles): 1 colors\n"
                              "    Colors: [\"#FF8000\"]\n\n"),
              std::string::npos);
}

TEST_F(PaletteClusteringTest, EmptyMeansOnlyColor0) {
    Picture pic = filled(32, 8, kBlack);
    paint_tile(pic, 1, kRed);              // one other colour
    paint_tile(pic, 2, kBlack, kRed, 63);  // colour 0 and one other
    paint_tile(pic, 3, kBlack);
    const auto r = run(pic, 2);
    // Tile 0 stays black from filled(). Tile 2 has 63 black pixels and one red one, so it is not
    // empty.
    EXPECT_EQ(r.empty_tiles, (std::vector<bool>{true, false, false, true}));

    // A background that is not a 3-bit colour is in no tile of the 3-bit picture.
    const auto off = run(filled(16, 8, kBlack), 2, "#1A2B3C");
    // With a background colour not present in the picture, the all-black tiles are not empty, and
    // black joins the palette after the background.
    EXPECT_EQ(off.empty_tiles, (std::vector<bool>{false, false}));
    EXPECT_EQ(off.palettes_raw[0], (Palette{"#1A2B3C", "#000000"}));
    // An unused palette is padded with the background colour.
    EXPECT_EQ(off.palettes16[1], Palette(16, "#1A2B3C"));
}

// Two blue tiles are forced into group 1 beside a red tile of palette 1, so
// working palette 1 ends with the most tiles and comes first in the result; an
// empty tile constrained to 1 still counts for working palette 0.
TEST_F(PaletteClusteringTest, LogUsesWorkingNumbersAndTheResultTheFinalOrder) {
    Picture pic = filled(40, 8, kBlack);
    paint_tile(pic, 0, kBlue);
    paint_tile(pic, 1, kBlue);
    paint_tile(pic, 2, kBlue);
    paint_tile(pic, 3, kRed);
    // Tile 3's group of 16 leaves it free, and it lands with the other red colour. Tile 4 is
    // empty, and its group of 1 does not count.
    const auto r = run(pic, 3, "#000000", {1, 1, -1, 16, 1}, 42);

    std::string iteration =
        "  Palette 0 (2 tiles): 2 colors\n    Colors: [\"#000000\", \"#0000FF\"]\n"
        "  Palette 1 (3 tiles): 3 colors\n    Colors: [\"#000000\", \"#0000FF\", \"#FF0000\"]\n\n";
    std::string expected =
        "=== CLUSTERING LOG ===\n\nSeed: 42\n\nInitial clusters (after seeding):\n"
        "  Palette 0: 2 colors: [\"#000000\", \"#0000FF\"]\n"
        "  Palette 1: 3 colors: [\"#000000\", \"#FF0000\", \"#0000FF\"]\n\n";
    for (int k = 1; k <= 6; ++k)
        expected += "--- Iteration " + std::to_string(k) + " ---\n" + iteration;
    EXPECT_EQ(read_log(), expected);

    // In the final order, the colours after colour 0 are sorted ascending as text, so "#0000FF"
    // comes before "#FF0000" even though the seeding listed red first.
    EXPECT_EQ(r.palettes_raw[0], (Palette{"#000000", "#0000FF", "#FF0000"}));
    EXPECT_EQ(r.palettes_raw[1], (Palette{"#000000", "#0000FF"}));
    // The padded palette repeats colour 0 after the used entries until there are sixteen.
    EXPECT_EQ(r.palettes16[0],
              (Palette{"#000000", "#0000FF", "#FF0000", "#000000", "#000000", "#000000", "#000000",
                       "#000000", "#000000", "#000000", "#000000", "#000000", "#000000", "#000000",
                       "#000000", "#000000"}));
    // Tile 2 costs nothing in palettes 0 and 1 alike: the lower number wins.
    EXPECT_EQ(r.tile_palette_map, (std::vector<std::uint64_t>{0, 0, 1, 0, 1}));
    EXPECT_EQ(r.empty_tiles, (std::vector<bool>{false, false, false, false, true}));
}

TEST_F(PaletteClusteringTest, SameArgumentsGiveTheSameResultAndLog) {
    std::mt19937 rng(5);
    Picture pic(64, 48);
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // level3 limits every channel to a 3-bit level, so the 48 tiles of this 64 x 48
            // picture share colours.
            const auto l = [&] { return level3(static_cast<std::uint8_t>(rng() % 256)); };
            set_pixel(pic, x, y, pack_rgb(l(), l(), l()));
        }
    }
    const auto a = run(pic, 6, "#000000", {2, -1, 5}, 99);
    const std::string log_a = read_log();
    const auto b = run(pic, 6, "#000000", {2, -1, 5}, 99);
    EXPECT_TRUE(same_result(a, b));
    // A second run with the same seed and arguments must repeat the log character for character.
    EXPECT_EQ(read_log(), log_a);
}

// A tile of 32 + 32 pixels of two colours: the smaller hash is its dominant
// colour, which then owns the group of two tiles and seeds palette 0.
TEST_F(PaletteClusteringTest, DominantColorTiesGoToTheSmallerHash) {
    std::optional<std::uint64_t> red_first, blue_first;
    // Tries seeds from 0 upward until one puts red's hash lower and another puts blue's hash
    // lower.
    for (std::uint64_t s = 0; !(red_first && blue_first); ++s) {
        (seeded_hash(s, "#FF0000") < seeded_hash(s, "#0000FF") ? red_first : blue_first) = s;
    }
    struct Case {
        int red_pixels;
        std::uint64_t seed;
        std::uint32_t winner, loser;
    };
    // 32 red pixels against 32 blue ones is a tie decided by the hash. With 40 red, red wins for
    // either hash, and with 24 red, blue wins.
    const Case cases[] = {{32, *red_first, kRed, kBlue},
                          {32, *blue_first, kBlue, kRed},
                          {40, *blue_first, kRed, kBlue},
                          {24, *red_first, kBlue, kRed}};
    for (const Case& c : cases) {
        Picture pic = filled(24, 8, kBlack);
        // Tile 0 mixes red and blue, while tiles 1 and 2 are all red and all blue.
        paint_tile(pic, 0, kRed, kBlue, c.red_pixels);
        paint_tile(pic, 1, kRed);
        paint_tile(pic, 2, kBlue);
        run(pic, 2, "#000000", {}, c.seed);
        // Tile 0 seeds palette 0, its equal counts ordered by hash too.
        EXPECT_EQ(initial_clusters(),
                  "  Palette 0: 3 colors: " + quoted_list({kBlack, c.winner, c.loser}) +
                      "\n  Palette 1: 2 colors: " + quoted_list({kBlack, c.loser}) + "\n")
            << c.red_pixels << " red, seed " << c.seed;
    }
}

TEST_F(PaletteClusteringTest, EqualGroupsSeedInHashOrder) {
    Picture pic = filled(16, 8, kBlack);
    paint_tile(pic, 0, kRed);
    paint_tile(pic, 1, kBlue);
    // For each seed the hash decides which single-colour tile seeds palette 0. With one palette,
    // only that first colour is seeded.
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        const bool red_first = seeded_hash(seed, "#FF0000") < seeded_hash(seed, "#0000FF");
        const std::uint32_t first = red_first ? kRed : kBlue, second = red_first ? kBlue : kRed;
        run(pic, 2, "#000000", {}, seed);
        EXPECT_EQ(initial_clusters(),
                  "  Palette 0: 2 colors: " + quoted_list({kBlack, first}) +
                      "\n  Palette 1: 2 colors: " + quoted_list({kBlack, second}) + "\n");
        run(pic, 1, "#000000", {}, seed);
        EXPECT_EQ(initial_clusters(),
                  "  Palette 0: 2 colors: " + quoted_list({kBlack, first}) + "\n");
    }
}

// Both tiles are dominated by red; the seed tile has the largest sum of global
// counts, colour 0 included, and the later tile on equal sums.
TEST_F(PaletteClusteringTest, SeedTileHasTheLargestScoreAndTheLastOnTies) {
    struct Case {
        std::uint32_t other0;
        int red0;
        std::uint32_t other1;
        int red1;
        std::vector<std::uint32_t> seed_palette;
    };
    const Case cases[] = {
        {kGreen, 40, kBlue, 40, {kBlack, kRed, kBlue}},  // equal scores: the later tile
        {kBlack, 40, kBlue, 48, {kBlack, kRed}},         // colour 0 counts: 88 + 24 > 88 + 16
        {kGreen, 40, kBlue, 48, {kBlack, kRed, kGreen}},
    };
    for (const Case& c : cases) {
        Picture pic = filled(16, 8, kBlack);
        paint_tile(pic, 0, kRed, c.other0, c.red0);
        paint_tile(pic, 1, kRed, c.other1, c.red1);
        run(pic, 1);
        const std::string colors = quoted_list(c.seed_palette);
        EXPECT_EQ(initial_clusters(), "  Palette 0: " + std::to_string(c.seed_palette.size()) +
                                          " colors: " + colors + "\n");
    }
}

// A forced tile with twenty colours: palette 0 keeps its seed colour first and is
// cut to sixteen entries, filled in the tile's ascending colour order.
TEST_F(PaletteClusteringTest, GroupColorsFillWhatTheSeedLeaves) {
    Picture pic = filled(24, 8, kBlack);
    paint_tile(pic, 0, 0xFFFFFF);
    paint_tile(pic, 1, 0xFFFFFF);
    std::vector<std::uint32_t> many;
    // Twenty colours differ only in blue (10 to 200). They are sorted so that many[k] is the k-th
    // colour in ascending order.
    for (std::uint32_t i = 1; i <= 20; ++i) many.push_back(pack_rgb(0x10, 0x20, i * 10));
    std::sort(many.begin(), many.end());
    // 64 pixels cycle through 20 colours, so many[0] to many[3] occur four times each and the
    // other sixteen occur three times each.
    for (int i = 0; i < 64; ++i) set_pixel(pic, 16 + i % 8, i / 8, many[i % 20]);
    // Tiles 0 and 1 are free, and tile 2 is forced into group 0.
    run(pic, 1, "#000000", {-1, -1, 0});
    EXPECT_EQ(initial_clusters(), "  Palette 0: 16 colors: " +
                                      quoted_list({kBlack, 0xFFFFFF, many[0], many[1], many[2]}) +
                                      "\n");

    // A group numbered at or above the palette count adds nothing.
    run(pic, 1, "#000000", {-1, -1, 1});
    // With group 1 and a single palette, tile 2's colours are not added, so the seeding shows
    // white alone after black.
    EXPECT_EQ(initial_clusters(),
              "  Palette 0: 2 colors: " + quoted_list({kBlack, 0xFFFFFF}) + "\n");
}

TEST_F(PaletteClusteringTest, GroupAbovePaletteCountPointsAtAColor0Palette) {
    Picture pic = filled(16, 8, kBlack);
    paint_tile(pic, 0, kRed);
    paint_tile(pic, 1, kBlue);
    // Tile 1's group of 9 is below sixteen but not below the palette count of 4. It keeps number
    // 9, whose palette holds colour 0 only, so blue is in no palette.
    const auto r = run(pic, 4, "#000000", {-1, 9});
    EXPECT_EQ(r.tile_palette_map, (std::vector<std::uint64_t>{0, 9}));
    EXPECT_EQ(r.palettes16[9], Palette(16, "#000000"));
    EXPECT_EQ(r.palettes_raw[0], (Palette{"#000000", "#FF0000"}));
    for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(r.palettes_raw[i], Palette{"#000000"});
    // The forced tile counts for no palette in the log.
    EXPECT_EQ(read_log().find("(2 tiles)"), std::string::npos);
}

TEST_F(PaletteClusteringTest, PaletteUsedOnlyByEmptyTilesGoesAfterThoseInUse) {
    Picture pic = filled(64, 8, kBlack);
    // Eight tiles in all: tiles 0 to 2 are red and tiles 3 to 7 stay black. Groups of 1 cover
    // tiles 0 to 4.
    for (std::uint32_t t = 0; t < 3; ++t) paint_tile(pic, t, kRed);
    const auto r = run(pic, 2, "#000000", {1, 1, 1, 1, 1});
    // The red tiles' palette comes first in spite of having fewer tiles. Tiles 3 and 4 ignore
    // their group of 1 because they are empty.
    EXPECT_EQ(r.tile_palette_map, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(r.palettes_raw[0], (Palette{"#000000", "#FF0000"}));
    EXPECT_EQ(r.palettes_raw[1], Palette{"#000000"});
    EXPECT_NE(read_log().find("  Palette 0 (5 tiles): 1 colors\n    Colors: [\"#000000\"]\n"),
              std::string::npos);
}

TEST_F(PaletteClusteringTest, PaletteCountIsClampedToOneToSixteen) {
    // Twenty tiles of twenty dominant colours.
    const std::uint8_t levels[] = {0, 36, 73, 109, 146, 182, 219, 255};
    Picture pic(160, 8);
    for (std::uint32_t t = 0; t < 20; ++t)
        paint_tile(pic, t, pack_rgb(levels[t % 8], levels[t / 8], 255));
    // A count of 0 is raised to 1, so it must match a run with 1 exactly, log included.
    const auto p0 = run(pic, 0);
    const std::string log0 = read_log();
    std::size_t lines = 0;
    for (auto at = log0.find("  Palette "); at != std::string::npos;
         at = log0.find("  Palette ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u + 6u);  // palette 0 alone, in the head and in every iteration
    EXPECT_TRUE(same_result(p0, run(pic, 1)));
    EXPECT_EQ(read_log(), log0);

    // A count of 200 is lowered to 16, so palettes 0 to 15 are seeded and there is no palette 16.
    const auto p200 = run(pic, 200);
    const std::string log200 = read_log();
    EXPECT_NE(initial_clusters().find("  Palette 15: "), std::string::npos);
    EXPECT_EQ(initial_clusters().find("  Palette 16: "), std::string::npos);
    EXPECT_TRUE(same_result(p200, run(pic, 16)));
    EXPECT_EQ(read_log(), log200);
}

// Palette lines show the first five (seeding) or eight (iterations) entries; an
// iteration leaves out only a palette of colour 0 alone that got no tile.
TEST(ClusteringLogText, ShowsEachStageInWorkingNumbers) {
    Palette ten{"#000000"};
    // format_hex_color(0x10 * i, 0, 0) gives "#100000" up to "#900000", so ten has ten colours.
    // The log shows five of them in the seeding and eight in an iteration.
    for (int i = 1; i < 10; ++i) ten.push_back(format_hex_color(0x10 * i, 0, 0));
    ClusteringTrace trace;
    // The largest 64-bit value must be printed in full, with no sign and no rounding.
    trace.seed = 18446744073709551615ull;
    trace.initial = {{"#000000"}, ten, {"#000000", "#FF0000"}};
    // Each iteration gives the tile count of every palette, followed by the palettes. Palette 2
    // has no tile in iteration 1 but is still shown, because it holds more than colour 0.
    trace.iterations = {{{0, 3, 0}, {{"#000000"}, ten, {"#000000", "#FF0000"}}},
                        {{4, 0}, {{"#000000"}, {"#000000"}}}};
    EXPECT_EQ(clustering_log_text(trace),
              "=== CLUSTERING LOG ===\n\nSeed: 18446744073709551615\n\n"
              "Initial clusters (after seeding):\n"
              "  Palette 1: 10 colors: [\"#000000\", \"#100000\", \"#200000\", \"#300000\", "
              "\"#400000\"]\n"
              "  Palette 2: 2 colors: [\"#000000\", \"#FF0000\"]\n\n"
              "--- Iteration 1 ---\n"
              "  Palette 1 (3 tiles): 10 colors\n"
              "    Colors: [\"#000000\", \"#100000\", \"#200000\", \"#300000\", \"#400000\", "
              "\"#500000\", \"#600000\", \"#700000\"]\n"
              "  Palette 2 (0 tiles): 2 colors\n    Colors: [\"#000000\", \"#FF0000\"]\n\n"
              "--- Iteration 2 ---\n"
              "  Palette 0 (4 tiles): 1 colors\n    Colors: [\"#000000\"]\n\n");
}

// The file holds exactly the log text of the same run, and standard error says
// where it went.
TEST_F(ClusteringLogFileTest, BuildWritesTheLogTextAndSaysWhere) {
    Picture pic = filled(40, 8, kBlack);
    paint_tile(pic, 0, kBlue);
    paint_tile(pic, 3, kRed, kBlue, 20);
    // The second picture is 7 x 16 and has no tiles, yet it still gets a log file.
    for (const Picture& p : {pic, filled(7, 16, kRed)}) {
        // cluster_palettes with the same arguments gives the reference trace and result for the
        // build.
        const PaletteClustering c = cluster_palettes(p, 3, "#000000", {1, -1, 0}, 42);
        testing::internal::CaptureStderr();
        const auto r = build_palettes_for_tiles(p, 3, "#000000", {1, -1, 0}, 42);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Clustering log written to: \"" + log_path().string() + "\"\n");
        // clustering_log_path reports the same path that build_palettes_for_tiles wrote to.
        EXPECT_EQ(clustering_log_path(), log_path().string());
        EXPECT_EQ(read_file(), clustering_log_text(c.trace));
        EXPECT_TRUE(same_result(r, c.result));
    }
}

// Seven tiles, four palettes: two red-led tiles, four groups of one tile that
// only the seeded hash orders (one of them a tie of white and cyan, one left
// without a palette), an empty tile, and a tile of 22 colours whose ranking the
// seeding cuts to sixteen.
TEST_F(ClusteringLogFileTest, SeedingOfASmallPictureInTheLogFile) {
    Picture pic = filled(56, 8, kBlack);
    paint_tile(pic, 0, kRed, kBlue, 40);
    paint_tile(pic, 1, kRed, kGreen, 48);
    paint_tile(pic, 2, kBlue);
    const std::uint8_t levels[] = {0, 36, 73, 109, 146, 182, 219, 255};
    // Tile 4 has 24 green pixels, and the remaining pixels have red 36 with green and blue taken
    // from the levels table.
    for (int i = 0; i < 64; ++i) {
        set_pixel(pic, 32 + i % 8, i / 8,
                  i < 24 ? kGreen : pack_rgb(36, levels[i % 3], levels[1 + i % 7]));
    }
    paint_tile(pic, 5, 0xFFFFFF, 0x00FFFF, 32);
    paint_tile(pic, 6, 0xFFFF00);
    testing::internal::CaptureStderr();
    const auto r = build_palettes_for_tiles(pic, 4, "#000000", {}, 7);
    // The captured notice is discarded; only the file's content is checked.
    testing::internal::GetCapturedStderr();
    std::string expected =
        "=== CLUSTERING LOG ===\n\nSeed: 7\n\nInitial clusters (after seeding):\n"
        "  Palette 0: 3 colors: [\"#000000\", \"#FF0000\", \"#0000FF\"]\n"
        "  Palette 1: 3 colors: [\"#000000\", \"#FFFFFF\", \"#00FFFF\"]\n"
        "  Palette 2: 2 colors: [\"#000000\", \"#0000FF\"]\n"
        "  Palette 3: 16 colors: [\"#000000\", \"#00FF00\", \"#2400FF\", \"#2400B6\", "
        "\"#242492\"]\n\n";
    for (int k = 1; k <= 6; ++k) {
        expected += "--- Iteration " + std::to_string(k) +
                    " ---\n"
                    "  Palette 0 (4 tiles): 4 colors\n"
                    "    Colors: [\"#000000\", \"#0000FF\", \"#FFFF00\", \"#FF0000\"]\n"
                    "  Palette 1 (1 tiles): 3 colors\n"
                    "    Colors: [\"#000000\", \"#FFFFFF\", \"#00FFFF\"]\n"
                    "  Palette 3 (2 tiles): 16 colors\n"
                    "    Colors: [\"#000000\", \"#FF0000\", \"#00FF00\", \"#2400FF\", "
                    "\"#2400B6\", \"#242492\", \"#24246D\", \"#244949\"]\n\n";
    }
    EXPECT_EQ(read_file(), expected);
    // Final numbers follow tile counts: working palette 0 (four tiles) becomes 0, working 3 (two
    // tiles) becomes 1, and working 1 (one tile) becomes 2. So tiles 1 and 4 map to 1, and tile 5
    // maps to 2.
    EXPECT_EQ(r.tile_palette_map, (std::vector<std::uint64_t>{0, 1, 0, 0, 1, 2, 0}));
}

TEST_F(ClusteringLogFileTest, UnwritableLogStillGivesTheResultAndSaysSo) {
    Picture pic = filled(16, 8, kRed);
    const auto written = build_palettes_for_tiles(pic, 2, "#000000", {}, 1);
    std::filesystem::remove(log_path());
    // A directory now stands where the log file should be, so the file cannot be opened for
    // writing.
    std::filesystem::create_directory(log_path());  // the file cannot be created
    testing::internal::CaptureStderr();
    const auto r = build_palettes_for_tiles(pic, 2, "#000000", {}, 1);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Clustering log not written: \"" + log_path().string() + "\" is not a regular file\n");
    // The result must not depend on whether the log was written.
    EXPECT_TRUE(same_result(r, written));
}

// Random pictures, photo-like and with arbitrary colours: the result holds its
// invariants, and every palette in use is its cluster's most frequent colours.
TEST_F(PaletteClusteringTest, RandomPicturesKeepTheResultInvariants) {
    struct Case {
        bool three_bit;
        std::uint8_t palettes;
        std::string color0;
        std::uint64_t seed;
    };
    // The cases cover 3-bit and 16-level colours, several palette counts, colour-0 values found in
    // the picture, and a seed beyond 32 bits, which the generator below truncates.
    const Case cases[] = {{true, 16, "#000000", 1},
                          {true, 5, "#249249", 77},
                          {false, 8, "#1A2B3C", 3},
                          {false, 3, "#FFFFFF", 12345678901234ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 rng(static_cast<std::uint32_t>(c.seed));
        // 96 x 72 gives 12 x 9 = 108 tiles.
        const std::uint32_t w = 96, h = 72, tiles = (w / 8) * (h / 8);
        Picture pic(w, h);
        const Rgba c0 = *parse_hex_color(c.color0);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Smooth gradients with noise, and areas of colour 0.
                const auto channel = [&](int base) {
                    const int v = std::clamp(base + static_cast<int>(rng() % 60) - 30, 0, 255);
                    // Three-bit cases use level3. The others keep the top four bits of each
                    // channel, which gives 16 levels.
                    return c.three_bit ? level3(static_cast<std::uint8_t>(v))
                                       : static_cast<std::uint8_t>(v & 0xF0);
                };
                std::uint32_t rgb =
                    pack_rgb(channel(x * 255 / w), channel(y * 255 / h),
                             channel(128 + static_cast<int>(x) - static_cast<int>(y)));
                // Whole areas of colour 0 make some tiles empty and others partly colour 0.
                if ((x / 8 + y / 8) % 7 == 0 || (x / 16 + y / 16) % 11 == 0)
                    rgb = pack_rgb(c0.r, c0.g, c0.b);
                set_pixel(pic, x, y, rgb);
            }
        }
        std::vector<std::int32_t> groups;
        for (std::uint32_t t = 0; t < tiles / 2; ++t) {
            // Groups run from -12 to 27. This covers no group, valid groups, groups at or above
            // the palette count but below 16, and groups of 16 and more.
            groups.push_back(static_cast<std::int32_t>(rng() % 40) - 12);
        }
        const auto r = run(pic, c.palettes, c.color0, groups, c.seed);

        ASSERT_EQ(r.palettes16.size(), 16u);
        ASSERT_EQ(r.palettes_raw.size(), 16u);
        ASSERT_EQ(r.tile_palette_map.size(), tiles);
        ASSERT_EQ(r.empty_tiles.size(), tiles);
        std::size_t in_use = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            const Palette& raw = r.palettes_raw[i];
            ASSERT_FALSE(raw.empty());
            ASSERT_LE(raw.size(), 16u);
            EXPECT_EQ(raw[0], c.color0);
            for (std::size_t k = 1; k < raw.size(); ++k) {
                EXPECT_NE(raw[k], c.color0);
                if (k > 1) {
                    // From the second entry on, the colours are in ascending text order.
                    EXPECT_LT(raw[k - 1], raw[k]);
                }
            }
            Palette padded = raw;
            padded.resize(16, c.color0);
            EXPECT_EQ(r.palettes16[i], padded);
            if (raw.size() > 1) {
                // Palettes holding more than colour 0 take the lowest numbers with no gap.
                EXPECT_EQ(i, in_use++) << "palettes in use come first";
            }
        }
        EXPECT_LE(in_use, c.palettes);

        // Each cluster, rebuilt from the tiles that point at it.
        std::vector<std::map<std::string, std::uint64_t>> tally(16);
        std::vector<std::uint64_t> usage(16, 0);
        for (std::uint32_t t = 0; t < tiles; ++t) {
            const std::uint64_t q = r.tile_palette_map[t];
            ASSERT_LT(q, 16u);
            ++usage[q];
            std::map<std::string, int> counts;
            for (int i = 0; i < 64; ++i) {
                const std::uint8_t* px =
                    pic.pixel((t % (w / 8)) * 8 + i % 8, (t / (w / 8)) * 8 + i / 8);
                ++counts[format_hex_color(px[0], px[1], px[2])];
            }
            const bool empty = counts.size() == 1 && counts.begin()->first == c.color0;
            EXPECT_EQ(r.empty_tiles[t], empty);
            // A negative group becomes a huge unsigned value and so is never below 16. Only groups
            // from the palette count up to 15 count as lost.
            const bool lost = t < groups.size() && static_cast<std::uint32_t>(groups[t]) < 16 &&
                              static_cast<std::uint32_t>(groups[t]) >= c.palettes;
            if (lost && !empty) {
                // A lost tile that is not empty must point at a palette of colour 0 alone.
                EXPECT_EQ(r.palettes16[q], Palette(16, c.color0));
            }
            if (empty || lost) continue;
            for (const auto& [color, n] : counts) {
                if (color != c.color0) tally[q][color] += n;
            }
        }
        // Palettes in use are ordered by the number of tiles that point at them, highest first.
        for (std::size_t i = 1; i < in_use; ++i) EXPECT_GE(usage[i - 1], usage[i]);
        for (std::size_t q = 0; q < 16; ++q) {
            std::vector<std::pair<std::uint64_t, std::string>> ranked;
            for (const auto& [color, n] : tally[q]) ranked.push_back({n, color});
            // Ranking is by pixel count, highest first, with equal counts ordered by ascending
            // seeded hash. This is the tie rule the earlier tests showed.
            std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first > b.first;
                return seeded_hash(c.seed, a.second) < seeded_hash(c.seed, b.second);
            });
            // Fifteen colours are kept, because colour 0 takes one of the sixteen entries.
            if (ranked.size() > 15) ranked.resize(15);
            Palette expected;
            for (const auto& entry : ranked) expected.push_back(entry.second);
            // The kept colours are then sorted as text and placed after colour 0, as in
            // palettes_raw.
            std::sort(expected.begin(), expected.end());
            expected.insert(expected.begin(), c.color0);
            EXPECT_EQ(r.palettes_raw[q], expected) << "palette " << q;
        }
    }
}

}  // namespace
}  // namespace tess
