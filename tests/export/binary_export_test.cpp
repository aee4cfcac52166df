/*
 * Tests for export_binaries_of_picture, which turns a picture and its export source into BAT,
 * pattern and palette bytes, with counts, a debug_info summary and stderr diagnostics. The tests
 * check each byte order, the counts and summary, the exact stderr trace and where its per-tile
 * lines stop, the defaults for short or odd inputs, the BAT size limit, and the handling of the
 * shared DEBUG_TILE_LOGGED flag. Most tests go through run, which captures stderr and discards it.
 * Tests that check diagnostics capture stderr themselves.
 */
#include "export/binary_export.hpp"

#include <gtest/gtest.h>

#include "engine/tile_encoder.hpp"
#include "export_fixture.hpp"

namespace tess {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Splits each 16-bit word into two bytes, high byte first when big_endian is set. For example,
// 0x1402 becomes 14 02 in big-endian order and 02 14 in little-endian order.
std::vector<std::uint8_t> word_bytes(const std::vector<std::uint16_t>& words, bool big_endian) {
    std::vector<std::uint8_t> out;
    for (const std::uint16_t w : words) {
        const auto hi = static_cast<std::uint8_t>(w >> 8), lo = static_cast<std::uint8_t>(w);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

// Swaps each adjacent byte pair; an odd last byte stays where it is. For example, BF 40 becomes 40
// BF, as the "First tile (output)" diagnostic line shows.
std::vector<std::uint8_t> swap_pairs(std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// The captured stderr is thrown away so the trace does not fill the test log. On failure the test
// is marked failed and a default result is returned, so the expectations that follow fail instead
// of dereferencing an empty result.
BinaryExportResult run(const Picture& picture, const ExportSource& source, bool bat_be = false,
                       bool pal_be = false, bool tiles_be = false) {
    BinaryExportArgs args{source, bat_be, pal_be, tiles_be};
    CaptureStderr();
    auto result = export_binaries_of_picture(picture, args);
    GetCapturedStderr();
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : BinaryExportResult{};
}

// The three low bits of orders choose the byte order of BAT, palette and tiles, so the loop runs
// all eight combinations. Palette words are laid out as 16 palettes of 16 colours, at index 16 *
// palette + colour. For example, #00FF00 is colour 1 of palette 1, so it sits at index 17.
TEST(BinaryExport, FourTilesInEveryByteOrder) {
    const Picture picture = fixture::four_tiles();
    std::vector<std::uint16_t> palette_words(256, 0);
    palette_words[1] = 0x01FF, palette_words[2] = 0x0038, palette_words[16 + 1] = 0x01C0;
    for (int orders = 0; orders < 8; ++orders) {
        const bool bat_be = orders & 1, pal_be = orders & 2, tiles_be = orders & 4;
        SCOPED_TRACE("bat " + std::to_string(bat_be) + " pal " + std::to_string(pal_be) +
                     " tiles " + std::to_string(tiles_be));
        const BinaryExportResult r =
            run(picture, fixture::four_tiles_source(), bat_be, pal_be, tiles_be);
        EXPECT_EQ(r.bat, word_bytes(fixture::FOUR_TILES_BAT, bat_be));
        // The fixture patterns are written in big-endian pair order, so little-endian output must
        // match them with each pair swapped.
        EXPECT_EQ(r.tiles, tiles_be ? fixture::four_tiles_patterns()
                                    : swap_pairs(fixture::four_tiles_patterns()));
        EXPECT_EQ(r.palettes, word_bytes(palette_words, pal_be));
    }
}

// tile_count includes the empty tile. unique_tile_count includes the blank pattern as well as the
// two encoded patterns, while debug_info counts only the two new ones.
TEST(BinaryExport, CountsAndDebugInfo) {
    const BinaryExportResult r = run(fixture::four_tiles(), fixture::four_tiles_source());
    EXPECT_EQ(r.tile_count, 4u);
    EXPECT_EQ(r.unique_tile_count, 3u);
    EXPECT_EQ(r.image_width, 16u);
    EXPECT_EQ(r.image_height, 16u);
    EXPECT_EQ(r.bat_width, 3u);
    EXPECT_EQ(r.bat_height, 3u);
    EXPECT_EQ(r.palette_count, 2u);
    EXPECT_EQ(r.empty_tile_count, 1u);
    EXPECT_EQ(r.debug_info,
              "Processed 3 non-empty tiles, 2 unique patterns\n"
              "Palette 0: [\"#000000\", \"#FFFFFF\", \"#FF0000\"]\n"
              "First non-empty tile 1 at (1,0)\n"
              "  pixel(0,0)=#FFFFFF\n"
              "  pixel(1,0)=#FF0000\n"
              "  pixel(0,1)=#FFFFFF\n"
              "  pixel(1,1)=#FFFFFF\n"
              "Using palette 0 with 3 colors\n");
}

TEST(BinaryExport, DiagnosticsInOrderWithTheEncodersOwn) {
    // With the flag already set, the expected trace still holds the encoder's block for tile
    // (1,0), so the export clears the flag before encoding. The encoder then sets it again, which
    // the last expectation checks.
    DEBUG_TILE_LOGGED.store(true);  // an earlier conversion printed already
    BinaryExportArgs args{fixture::four_tiles_source(), false, true, false};
    CaptureStderr();
    ASSERT_TRUE(export_binaries_of_picture(fixture::four_tiles(), args));
    const std::string err = GetCapturedStderr();
    const std::string pal0 = "[\"#000000\", \"#FFFFFF\", \"#FF0000\"]";
    std::string sample;
    // Tile (0,0) is all black, and the trace samples its first four pixels against palette 0.
    for (const char* at : {"0,0", "1,0", "0,1", "1,1"}) {
        sample += std::string("  pixel(") + at + ") = #000000 -> exact match in pal0: 0\n" +
                  "    nearest: idx 0 (dist=0)\n";
    }
    EXPECT_EQ(
        err,
        "DEBUG export_binaries: 2 palettes received\n"
        "DEBUG: Palette 0 contents: " +
            pal0 +
            "\n"
            "DEBUG: Sample pixels from tile (0,0) and palette matching:\n" +
            sample +
            "DEBUG: Non-empty tile 1 at (1,0) uses palette index 0\n"
            "  palette has 3 colors: " +
            pal0 +
            "\n"
            "DEBUG encode_tile_planar: tile (1,0) palette has 3 colors\n"
            "  palette[0] = #000000 -> rgba(0,0,0)\n"
            "  palette[1] = #FFFFFF -> rgba(255,255,255)\n"
            "  palette[2] = #FF0000 -> rgba(255,0,0)\n"
            "  pixel(8,0) rgb(255,255,255) -> color_idx 1 (dist=0)\n"
            "  pixel(9,0) rgb(255,0,0) -> color_idx 2 (dist=0)\n"
            "  pixel(8,1) rgb(255,255,255) -> color_idx 1 (dist=0)\n"
            "  pixel(9,1) rgb(255,255,255) -> color_idx 1 (dist=0)\n"
            "DEBUG: tile data = [191, 64, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0]\n"
            "DEBUG: New unique tile 1 at (1,0): [191, 64, 255, 0, 255, 0, 255, 0]...\n"
            "DEBUG: Non-empty tile 2 at (0,1) uses palette index 1\n"
            "  palette has 2 colors: [\"#000000\", \"#00FF00\"]\n"
            "DEBUG: New unique tile 2 at (0,1): [128, 0, 128, 0, 128, 0, 128, 0]...\n"
            "DEBUG: Non-empty tile 3 at (1,1) uses palette index 0\n"
            "  palette has 3 colors: " +
            pal0 +
            "\n"
            "  -> duplicate of unique tile 2 (data: [128, 0, 128, 0, 128, 0, 128, 0]...)\n"
            "DEBUG: Processed 3 non-empty tiles, found 2 new unique patterns\n"
            "DEBUG: Endianness - BAT: little, PAL: big, TILES: little\n"
            "DEBUG TILES: tiles_big_endian = false\n"
            "DEBUG TILES: First tile (raw): BF 40 FF 00 FF 00 FF 00\n"
            "DEBUG TILES: First tile (output): 40 BF 00 FF 00 FF 00 FF\n"
            "DEBUG export_binaries RESULT:\n"
            "  total_tiles: 4\n"
            "  empty_tiles: 1\n"
            "  unique_tiles: 3\n"
            "  tiles_data size: 96 bytes\n");
    EXPECT_TRUE(DEBUG_TILE_LOGGED.load());
}

TEST(BinaryExport, EmptyPaletteAndFarMapEntries) {
    // Tile 0 asks for palette 17 of 2: it encodes blank, keeps palette number 1 in
    // its word and is reported; tile 1 has no map entry and uses palette 0.
    ExportSource s = fixture::four_tiles_source();
    s.tile_palette_map = {17};
    s.empty_tiles = {false, false};
    s.bat = {2, 1, 0, 0};
    const Picture picture = fixture::four_tiles();
    BinaryExportArgs args{s, true, true, true};
    CaptureStderr();
    const auto r = export_binaries_of_picture(picture, args);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(r);
    // These are big-endian words 0x1400 and 0x0401. Palette 17 is reduced modulo 16 to 1 and is
    // shown on the blank pattern at base $4000. Tile 1 has no map entry, so it takes palette 0
    // with pattern 1.
    EXPECT_EQ(r->bat, (std::vector<std::uint8_t>{0x14, 0x00, 0x04, 0x01}));
    // Tile 2's green is nearest to black in palette 0, so it repeats the blank
    // pattern; tile 3 adds its own.
    EXPECT_EQ(r->unique_tile_count, 3u);
    EXPECT_NE(err.find("DEBUG: Non-empty tile 0 at (0,0) uses palette index 17\n"
                       "  palette has 0 colors: []\n"
                       "  WARNING: Empty palette! All pixels will map to index 0\n"
                       "ERROR: Tile 0 has empty palette (palette_idx=17), palettes.len()=2\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  -> duplicate of unique tile 0 (data: [0, 0, 0, 0, 0, 0, 0, 0]...)\n"),
              std::string::npos);
    EXPECT_EQ(r->debug_info.substr(r->debug_info.rfind("Using")),
              "Using palette 17 with 0 colors\n");
}

// The map is empty here, so every tile takes palette 0. Tile 0 is the only one flagged, so tiles 1
// to 9 are non-empty.
TEST(BinaryExport, PerTileDiagnosticsStopAtTheirLimits) {
    // Ten white tiles, the first flagged empty: one new pattern, eight repeats.
    Picture picture(80, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 80; ++x) fixture::paint(picture, x, y, 255, 255, 255);
    ExportSource s;
    s.palettes = {{"#000000", "#FFFFFF"}};
    s.empty_tiles = {true};
    CaptureStderr();
    const auto r = export_binaries_of_picture(picture, {s, false, false, true});
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(r);
    const auto count = [&err](const std::string& head) {
        std::size_t n = 0;
        for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1))
            ++n;
        return n;
    };
    // Only three "Non-empty tile" lines and five duplicate lines are printed, even though there
    // are nine non-empty tiles and eight repeats. The closing count still covers all nine.
    EXPECT_EQ(count("DEBUG: Non-empty tile "), 3u);
    EXPECT_EQ(count("DEBUG: Non-empty tile 3 "), 1u);  // the empty tile 0 is not one of them
    EXPECT_EQ(count("DEBUG: New unique tile 1 at (1,0)"), 1u);
    EXPECT_EQ(count("  -> duplicate of unique tile 1 "), 5u);
    EXPECT_NE(err.find("DEBUG: Processed 9 non-empty tiles, found 1 new unique patterns\n"),
              std::string::npos);
    EXPECT_EQ(r->unique_tile_count, 2u);
    // Two patterns of 32 bytes each: the blank one and the white tile.
    EXPECT_EQ(r->tiles.size(), 64u);
}

TEST(BinaryExport, OddInputsTakeDefaults) {
    struct Case {
        const char* name;
        Picture picture;
        std::vector<std::vector<std::string>> palettes;
        std::vector<bool> empty;
        BatLayout bat;
        std::uint64_t tile_count, unique, empty_count, bat_bytes;
        const char* first_info_line;
    };
    std::vector<std::vector<std::string>> twenty(20, {"#FFFFFF"});
    // A picture smaller than 8x8 has no tiles. With no palette, or a palette whose only colour is
    // white, every pixel takes index 0 and so encodes blank. An empty count of 6 shows that flags
    // beyond the four tiles are still counted. A side of 0 gives an empty BAT.
    const Case cases[] = {
        {"smaller than a tile",
         Picture(7, 7),
         {{"#000000"}},
         {false},
         {2, 2, 0, 0},
         0,
         1,
         0,
         8,
         "Processed 0 non-empty tiles, 0 unique patterns\n"},
        {"no palettes",
         fixture::four_tiles(),
         {},
         {},
         {1, 1, 0, 0},
         4,
         1,
         0,
         2,
         "Processed 4 non-empty tiles, 0 unique patterns\n"},
        {"flags longer than the tiles",
         fixture::four_tiles(),
         {{"#000000"}},
         {true, true, true, true, true, true, false},
         {0, 5, 0, 0},
         4,
         1,
         6,
         0,
         "Processed 0 non-empty tiles, 0 unique patterns\n"},
        {"twenty palettes",
         fixture::four_tiles(),
         twenty,
         {},
         {5, 0, 0, 0},
         4,
         1,
         0,
         0,
         "Processed 4 non-empty tiles, 0 unique patterns\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportSource s;
        s.palettes = c.palettes;
        s.empty_tiles = c.empty;
        s.bat = c.bat;
        const BinaryExportResult r = run(c.picture, s);
        EXPECT_EQ(r.tile_count, c.tile_count);
        EXPECT_EQ(r.unique_tile_count, c.unique);
        EXPECT_EQ(r.empty_tile_count, c.empty_count);
        EXPECT_EQ(r.palette_count, c.palettes.size());
        EXPECT_EQ(r.bat.size(), c.bat_bytes);
        // Every pattern, including the one blank pattern that is always present, is zero here.
        EXPECT_EQ(r.tiles, std::vector<std::uint8_t>(32 * c.unique, 0));
        // The palette output is always 256 words, whatever the number of palettes given.
        EXPECT_EQ(r.palettes.size(), 512u);
        EXPECT_EQ(r.debug_info.substr(0, r.debug_info.find('\n') + 1), c.first_info_line);
        for (std::size_t i = 0; i < r.bat.size(); i += 2)
            EXPECT_EQ(r.bat[i + 1] << 8 | r.bat[i], 0);
    }
}

TEST(BinaryExport, TwentyPalettesFillOnlySixteen) {
    ExportSource s;
    s.palettes.assign(20, std::vector<std::string>(20, "#FFFFFF"));
    // palette_count reports all 20 palettes, but only the first 16, and only 16 colours of each,
    // fill the 512 bytes.
    const BinaryExportResult r = run(Picture(0, 0), s);
    EXPECT_EQ(r.palette_count, 20u);
    EXPECT_EQ(r.palettes, word_bytes(std::vector<std::uint16_t>(256, 0x01FF), false));
}

TEST(BinaryExport, BatSizes) {
    ExportSource s = fixture::four_tiles_source();
    s.bat = {4096, 4096, 0, 0};
    const BinaryExportResult big = run(fixture::four_tiles(), s);
    // The largest BAT allowed has 4096 x 4096 cells, at two bytes each.
    ASSERT_EQ(big.bat.size(), 2u * 4096 * 4096);
    // Cell 4097 is column 1 of row 1 when the width is 4096. Its low byte comes first in
    // little-endian order.
    EXPECT_EQ(big.bat[2 * 4097], 0x02);  // cell (1,1) shows tile 3: pattern 2, palette 0
    // The last byte is the high byte of the last cell's word, and the base $4000 puts 0x04 there.
    EXPECT_EQ(big.bat.back(), 0x04);

    // A side of 0 gives an empty BAT but still counts as one cell across.
    s.bat = {0, 4096 * 4096, 0, 0};
    EXPECT_TRUE(run(fixture::four_tiles(), s).bat.empty());

    // Beyond 4096 x 4096 cells the lists could not be allocated: refused, nothing printed.
    for (const BatLayout bat :
         {BatLayout{4097, 4096, 0, 0}, BatLayout{0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
          BatLayout{0, 4096 * 4096 + 1, 0, 0}, BatLayout{0xFFFFFFFF, 0, 0, 0}}) {
        s.bat = bat;
        CaptureStderr();
        const auto r = export_binaries_of_picture(fixture::four_tiles(), {s, false, false, false});
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "BAT too large: " + std::to_string(bat.bat_width) + "x" +
                                 std::to_string(bat.bat_height) + " cells (at most 16777216)");
    }
}

// With the flag set, the export still prints the encoder block on both calls, so each export
// clears the flag before it encodes.
TEST(BinaryExport, ClearsTheEncoderFlagEachExport) {
    DEBUG_TILE_LOGGED.store(true);
    const auto first = [](const ExportSource& s) {
        CaptureStderr();
        EXPECT_TRUE(export_binaries_of_picture(fixture::four_tiles(), {s, false, false, false}));
        return GetCapturedStderr();
    };
    EXPECT_NE(first(fixture::four_tiles_source()).find("DEBUG encode_tile_planar"),
              std::string::npos);
    EXPECT_NE(first(fixture::four_tiles_source()).find("DEBUG encode_tile_planar"),
              std::string::npos);

    // Every tile flagged empty: nothing is encoded and the flag stays clear.
    ExportSource all_empty = fixture::four_tiles_source();
    // With every tile flagged empty, nothing is encoded, so only the export's own clearing can
    // leave the flag false.
    all_empty.empty_tiles.assign(4, true);
    EXPECT_EQ(first(all_empty).find("DEBUG encode_tile_planar"), std::string::npos);
    EXPECT_FALSE(DEBUG_TILE_LOGGED.load());
}

}  // namespace
}  // namespace tess
