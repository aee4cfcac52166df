// The four export commands through dispatch_command: a real conversion exported
// and checked against ImageMagick's own decoding of the preview, the wire form
// of the replies, and bad arguments.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "../common/conversion_request.hpp"
#include "../common/export_decoder.hpp"
#include "../common/pictures.hpp"
#include "../common/temp_dir.hpp"
#include "engine/image_io.hpp"
#include "shell/commands.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Runs a command in this process. Events are dropped, and `spawn` runs the task inline, so the
// reply callback has already stored the outcome when dispatch_command returns. If the command is
// not handled, the test fails and an empty outcome is returned.
CommandOutcome call(std::string_view name, const Json& args) {
    AppHandle app;
    app.emit = [](std::string_view, const std::string&) {};
    app.spawn = [](std::function<void()> task) { task(); };
    CommandOutcome outcome;
    const bool handled =
        dispatch_command(app, name, args, [&](CommandOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(handled) << name;
    return outcome;
}

Bytes read_file(const fs::path& path) {
    // Reads a whole file as bytes; a file that cannot be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> keys_of(const OJson& j) {
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order of the parsed reply, so the list checks the wire
    // order, not sorted order.
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

// Blocks of 3-bit colours with black areas, so that some tiles are empty and
// the others repeat, over a 96 x 64 picture.
Picture source_picture() {
    // Eight levels spread from 0 to 255, indexed by 3-bit values.
    const std::uint8_t levels[] = {0, 36, 73, 109, 146, 182, 219, 255};
    Picture p(96, 64);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint8_t* px = p.pixel(x, y);
            // Black areas are 24 x 16 blocks where the block coordinates sum to a multiple of 3.
            // For example, (0,0) is black and (24,0) is not.
            const bool black = (x / 24 + y / 16) % 3 == 0;
            // `band` is constant within each 8 x 8 tile, so tiles with the same band and the same
            // row parities repeat.
            const std::uint32_t band = (x / 8 + 3 * (y / 8)) % 5;
            // Red differs between the left and right halves of a tile, green alternates by row
            // parity, and blue depends only on the band. For example, in the tile at x 8..15, y
            // 0..7, band is 1 and the left half's red is levels[4], 146.
            px[0] = black ? 0 : levels[(band * 3 + (x % 8 < 4)) % 8];
            px[1] = black ? 0 : levels[(band + y % 2) % 8];
            px[2] = black ? 0 : levels[7 - band];
            px[3] = 255;
        }
    }
    return p;
}

void save_png(const Picture& picture, const fs::path& path) {
    // The assertion in this void helper returns from it on failure; the test goes on and later
    // fails on the missing file.
    const auto png = encode_png(picture);
    ASSERT_TRUE(png) << png.error();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
}

class ExportCommands : public testing::Test {
  protected:
    // Every test of the fixture starts with source.png written to its own temporary folder.
    void SetUp() override { save_png(source_picture(), dir_ / "source.png"); }

    // run_conversion of the source picture at 96 x 64, no dithering.
    OJson convert() {
        // Nearest-neighbour resizing at the source's own size, with 6 palettes and seed 3, keeps
        // the result repeatable across tests.
        Json args = testing_support::conversion_request((dir_ / "source.png").string(), 96, 64);
        args["resizeMethod"] = "nearest";
        args["paletteCount"] = 6;
        args["seed"] = 3;
        return convert(args);
    }

    static OJson convert(const Json& args) {
        const CommandOutcome out = call("run_conversion", args);
        EXPECT_TRUE(out.ok) << out.text;
        // A failed conversion yields a null value, which the callers check with is_null before
        // they use it.
        return out.ok ? OJson::parse(out.text) : OJson();
    }

    static Bytes preview_bytes(const OJson& conversion) {
        // The preview arrives as base64 text; glib decodes it into a buffer that must be released
        // with g_free after the copy.
        gsize size = 0;
        guchar* data =
            g_base64_decode(conversion.at("preview_base64").get<std::string>().c_str(), &size);
        Bytes bytes(data, data + size);
        g_free(data);
        return bytes;
    }

    // The preview decoded by ImageMagick, not by the codec the exports use.
    Bytes independent_rgba(const Bytes& png) {
        // ImageMagick's convert with the png: prefix forces the input format. With rgba: and
        // -depth 8, the output is raw 8-bit RGBA, four bytes per pixel in row order.
        const fs::path in = dir_ / "preview.png", out = dir_ / "preview.rgba";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
        const std::string command =
            "convert 'png:" + in.string() + "' -depth 8 'rgba:" + out.string() + "'";
        // std::system returns the wait status, so 0 means the command exited with 0.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_file(out);
    }

    static Json export_args(const OJson& conversion, const Bytes& png) {
        // The conversion's lists pass through text because they come as ordered_json and the
        // commands take Json. The fixed values are a 16 x 10 BAT with the picture at column 2, row
        // 1, and big-endian palettes only.
        return Json{{"imageData", png},
                    {"palettes", Json::parse(conversion.at("palettes").dump())},
                    {"tilePaletteMap", Json::parse(conversion.at("tile_palette_map").dump())},
                    {"emptyTiles", Json::parse(conversion.at("empty_tiles").dump())},
                    {"vramBaseAddress", 0x4000},
                    {"batBigEndian", false},
                    {"palBigEndian", true},
                    {"tilesBigEndian", false},
                    {"batWidth", 16},
                    {"batHeight", 10},
                    {"offsetX", 2},
                    {"offsetY", 1}};
    }

    const testing_support::TempDir temp_;
    // Members are initialised in declaration order, so `temp_` exists before `dir_` copies its
    // path.
    const fs::path dir_ = temp_.path;
};

std::uint16_t word_at(const Json& bytes, std::size_t i, bool big_endian) {
    // Reads the 16-bit word at word index `i` from a JSON byte array in the given byte order.
    return testing_support::word_in(bytes.get<Bytes>(), i, big_endian);
}

// One reverse round trip: a seeded picture converted with these settings, its
// preview exported and read back through BAT, patterns and palettes.
struct RoundTrip {
    // Seed for both the picture and the conversion; each case gets a different one.
    std::uint32_t seed;
    std::uint32_t width, height;
    const char* dither;
    int palette_count;
    std::uint32_t offset_x, offset_y;
    // BAT size in cells, always larger than the picture's tile grid plus the offset, so there are
    // blank cells to check.
    std::uint32_t bat_width, bat_height;
    std::uint32_t vram_base;
    bool bat_big_endian, pal_big_endian, tiles_big_endian;
};

std::ostream& operator<<(std::ostream& out, const RoundTrip& c) {
    return out << "seed " << c.seed << " " << c.width << "x" << c.height << " " << c.dither << " "
               << c.palette_count << " palettes, offset " << c.offset_x << "," << c.offset_y
               << " in " << c.bat_width << "x" << c.bat_height << " at " << c.vram_base
               << ", big-endian bat " << c.bat_big_endian << " pal " << c.pal_big_endian
               << " tiles " << c.tiles_big_endian;
}

// Every dither mode by every palette count by every offset, over pictures of
// three shapes, the byte orders and VRAM bases taking turns.
std::vector<RoundTrip> round_trips() {
    // 3 dither modes x 3 palette counts x 3 offsets give 27 cases, with `i` counting them from 0.
    const char* dithers[] = {"none", "floyd", "ordered"};
    const int palette_counts[] = {1, 3, 16};
    const std::uint32_t offsets[][2] = {{0, 0}, {3, 1}, {1, 4}};
    const std::uint32_t sizes[][2] = {{40, 24}, {24, 48}, {56, 16}};
    const std::uint32_t bases[] = {0x4000, 0x2000, 0x1238};
    std::vector<RoundTrip> cases;
    for (const char* dither : dithers)
        for (const int palettes : palette_counts)
            for (const auto& offset : offsets) {
                const auto i = static_cast<std::uint32_t>(cases.size());
                // The shape index (i + i / 3) % 3 moves by one more at each group of three, so the
                // shapes do not stay tied to one offset.
                const auto& size = sizes[(i + i / 3) % 3];
                // The BAT gets 1 or 2 spare columns and 2 or 1 spare rows, alternating with `i`.
                // For i = 4 (no dither, 3 palettes, offset 3,1): shape 2 is 56 x 16, the BAT is
                // 7+3+1 = 11 by 2+1+2 = 5, the base is 0x2000, and bits 100 make only the tiles
                // big-endian.
                cases.push_back({i + 1, size[0], size[1], dither, palettes, offset[0], offset[1],
                                 size[0] / 8 + offset[0] + 1 + i % 2,
                                 size[1] / 8 + offset[1] + 2 - i % 2, bases[(i + i / 9) % 3],
                                 (i & 1) != 0, (i & 2) != 0, (i & 4) != 0});
            }
    return cases;
}

// Tiles of a few colours each, any 8-bit values; tile 1 is black (empty), some
// tiles repeat an earlier one, and the last repeats the first.
Picture seeded_picture(std::uint32_t seed, std::uint32_t width, std::uint32_t height) {
    std::mt19937 random(seed);
    // Every shape has sides that are multiples of 8, so the tiles cover the picture exactly.
    const std::uint32_t tiles_x = width / 8, tile_count = tiles_x * (height / 8);
    std::vector<std::uint32_t> source(tile_count);
    std::vector<std::array<std::uint32_t, 6>> colors(tile_count);
    for (std::uint32_t t = 0; t < tile_count; ++t) {
        source[t] = t;
        // Six random 24-bit colours per tile; a tile uses the first 2 to 6 of them.
        for (auto& c : colors[t]) c = random() & 0xFFFFFF;
        if (t == 1) colors[t].fill(0);
        // A tile from 2 on may copy an earlier tile, and the last always copies tile 0. Copies
        // only point backwards, so the source is filled first.
        if (t > 1 && random() % 4 == 0) source[t] = random() % t;
        if (t + 1 == tile_count) source[t] = 0;
    }
    std::vector<std::uint32_t> pixels(std::size_t{tile_count} * 64);
    for (std::uint32_t t = 0; t < tile_count; ++t) {
        const std::uint32_t used = 2 + t % 5;
        // A copied tile takes its source's 64 pixels and draws no random numbers.
        for (std::uint32_t i = 0; i < 64; ++i)
            pixels[t * 64 + i] =
                source[t] == t ? colors[t][random() % used] : pixels[source[t] * 64 + i];
    }
    return testing_support::make_picture(width, height, [&](std::uint32_t x, std::uint32_t y) {
        // Finds the pixel's tile in row-major order, then its place within that tile's 64 pixels.
        const std::uint32_t c = pixels[((y / 8) * tiles_x + x / 8) * 64 + (y % 8) * 8 + x % 8];
        return Rgba{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                    static_cast<std::uint8_t>(c), 255};
    });
}

class ReverseRoundTrip : public ExportCommands, public testing::WithParamInterface<RoundTrip> {};

TEST_P(ReverseRoundTrip, BinariesRebuildThePreview) {
    const RoundTrip& c = GetParam();
    const std::string path = (dir_ / "seeded.png").string();
    save_png(seeded_picture(c.seed, c.width, c.height), path);
    Json request = testing_support::conversion_request(path, c.width, c.height);
    request["resizeMethod"] = "nearest";
    request["paletteCount"] = c.palette_count;
    request["ditherMode"] = c.dither;
    request["seed"] = c.seed;
    const OJson conversion = convert(request);
    ASSERT_FALSE(conversion.is_null());
    const Bytes png = preview_bytes(conversion);
    const Bytes rgba = independent_rgba(png);
    // The independent decoding must have exactly four bytes for each pixel of the requested size.
    ASSERT_EQ(rgba.size(), std::size_t{c.width} * c.height * 4);

    Json args = export_args(conversion, png);
    args["vramBaseAddress"] = c.vram_base;
    args["batBigEndian"] = c.bat_big_endian;
    args["palBigEndian"] = c.pal_big_endian;
    args["tilesBigEndian"] = c.tiles_big_endian;
    args["batWidth"] = c.bat_width;
    args["batHeight"] = c.bat_height;
    args["offsetX"] = c.offset_x;
    args["offsetY"] = c.offset_y;
    testing::internal::CaptureStderr();  // the export's diagnostics, many lines a case
    const CommandOutcome out = call("export_binaries", args);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok) << out.text;
    const OJson r = OJson::parse(out.text);
    // The reply's keys must come in exactly this order.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{
                              "bat", "tiles", "palettes", "tile_count", "unique_tile_count",
                              "image_width", "image_height", "bat_width", "bat_height",
                              "palette_count", "empty_tile_count", "debug_info"}));
    const std::uint32_t tiles_x = c.width / 8, tiles_y = c.height / 8;
    EXPECT_EQ(r.at("unique_tile_count"), conversion.at("unique_tile_count"));
    // Since the last tile repeats the first, the unique count is always below the tile count.
    EXPECT_LT(r.at("unique_tile_count").get<std::uint32_t>(), tiles_x * tiles_y);
    EXPECT_EQ(r.at("tile_count"), tiles_x * tiles_y);
    EXPECT_EQ(r.at("image_width"), c.width);
    EXPECT_EQ(r.at("image_height"), c.height);
    EXPECT_EQ(r.at("bat_width"), c.bat_width);
    EXPECT_EQ(r.at("bat_height"), c.bat_height);
    EXPECT_EQ(r.at("palette_count"), conversion.at("palettes").size());
    // Each BAT cell is one 2-byte word. The palette block is always 512 bytes, 256 words. Each
    // unique pattern takes 32 bytes.
    ASSERT_EQ(r.at("bat").size(), 2u * c.bat_width * c.bat_height);
    ASSERT_EQ(r.at("palettes").size(), 512u);
    ASSERT_EQ(r.at("tiles").size(), 32 * r.at("unique_tile_count").get<std::size_t>());
    std::size_t empty_count = 0;
    for (const bool e : conversion.at("empty_tiles")) empty_count += e;
    EXPECT_EQ(r.at("empty_tile_count"), empty_count);
    // Tile 1 of a seeded picture is black, so at least one empty tile is expected.
    EXPECT_GT(empty_count, 0u);
    const std::string non_empty = std::to_string(tiles_x * tiles_y - empty_count);
    // The debug text starts with the non-empty tile count and a pattern count one less than
    // unique_tile_count.
    EXPECT_EQ(r.at("debug_info")
                  .get<std::string>()
                  .rfind("Processed " + non_empty + " non-empty tiles, " +
                             std::to_string(r.at("unique_tile_count").get<std::size_t>() - 1) +
                             " unique patterns\n",
                         0),
              0u)
        << r.at("debug_info");

    // Every pixel of the preview, read back through BAT word, pattern and palette
    // word, gives the 9-bit colour of the independently decoded pixel; the cells
    // around the picture show pattern 0 in palette 0.
    const Bytes bat = r.at("bat"), tiles = r.at("tiles"), palettes = r.at("palettes");
    const testing_support::ExportedBinaries exported{bat,
                                                     tiles,
                                                     palettes,
                                                     c.bat_big_endian,
                                                     c.tiles_big_endian,
                                                     c.pal_big_endian,
                                                     c.bat_width,
                                                     c.bat_height,
                                                     c.vram_base};
    // Cells outside the picture hold the VRAM base divided by 16 in the low 12 bits, with 0 above.
    // For example, 0x4000 gives 0x400 and 0x1238 gives 0x123.
    const std::uint16_t blank = static_cast<std::uint16_t>((c.vram_base >> 4) & 0xFFF);
    for (std::uint32_t row = 0; row < c.bat_height; ++row) {
        for (std::uint32_t column = 0; column < c.bat_width; ++column) {
            const testing_support::BatCell cell = testing_support::bat_cell(exported, column, row);
            // When column or row is below the offset the subtraction wraps. Those cells are caught
            // by the first two comparisons before tx or ty is used.
            const std::uint32_t tx = column - c.offset_x, ty = row - c.offset_y;
            if (column < c.offset_x || row < c.offset_y || tx >= tiles_x || ty >= tiles_y) {
                EXPECT_EQ(cell.word, blank) << "cell " << column << "," << row;
                continue;
            }
            // Tile numbers run row by row over the picture's own tile grid, the order of the
            // conversion's lists.
            const std::uint32_t tile = ty * tiles_x + tx;
            EXPECT_EQ(cell.pattern, conversion.at("tile_to_unique").at(tile).get<std::uint32_t>());
            // An empty tile shows in palette 0, whatever the map says.
            const bool empty = conversion.at("empty_tiles").at(tile);
            EXPECT_EQ(cell.palette,
                      empty ? 0u : conversion.at("tile_palette_map").at(tile).get<std::uint32_t>());
        }
    }
    for (std::uint32_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
            // Each pixel is read back through BAT, pattern and palette and compared with the 9-bit
            // form of the ImageMagick pixel. A mismatch stops the case at its first pixel.
            const auto shown =
                testing_support::screen_color(exported, c.offset_x, c.offset_y, x, y);
            ASSERT_TRUE(shown);
            ASSERT_EQ(*shown, testing_support::nine_bit(&rgba[(std::size_t{y} * c.width + x) * 4]))
                << "pixel " << x << "," << y;
        }
    }

    // The assembler text of the same arguments counts the same.
    const CommandOutcome text = call("export_plain_text", args);
    ASSERT_TRUE(text.ok) << text.text;
    const OJson t = OJson::parse(text.text);
    EXPECT_EQ(t.at("tile_count"), r.at("tile_count"));
    EXPECT_EQ(t.at("unique_tile_count"), r.at("unique_tile_count"));
    // bat_size counts bytes, two per cell.
    EXPECT_EQ(t.at("bat_size"), 2 * c.bat_width * c.bat_height);

    // The three lists written as they came.
    const std::string base = (dir_ / "out/Données & <co>.bin").string();
    const CommandOutcome saved = call("save_binaries_to_disk", Json{{"basePath", base},
                                                                    {"batData", r.at("bat")},
                                                                    {"tilesData", r.at("tiles")},
                                                                    {"palData", r.at("palettes")}});
    ASSERT_TRUE(saved.ok) << saved.text;
    // A successful save answers a JSON null.
    EXPECT_EQ(saved.text, "null");
    const fs::path folder = dir_ / "out" / "Données & <co>";
    EXPECT_EQ(read_file(folder / "Données & <co>.bat"), bat);
    EXPECT_EQ(read_file(folder / "Données & <co>.tiles"), tiles);
    EXPECT_EQ(read_file(folder / "Données & <co>.pal"), palettes);
}

INSTANTIATE_TEST_SUITE_P(SeededPictures, ReverseRoundTrip, testing::ValuesIn(round_trips()));

// The words and bytes of the ".dw" or ".db" lines after `label`, up to the next blank line.
std::vector<std::uint32_t> numbers_after(const std::string& text, const std::string& label,
                                         const std::string& directive) {
    // Takes the words or bytes of the directive lines after a label, such as ".dw" under "BAT:".
    // Reading starts just after the newline before the label, and the label line itself is
    // skipped. It stops at the first line that starts with "; ---". If the label is missing, find
    // gives npos and npos + 1 wraps to 0, so the scan starts at the top.
    std::vector<std::uint32_t> values;
    std::istringstream in(text.substr(text.find("\n" + label + "\n") + 1));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("; ---", 0) != 0) {
        if (line.rfind("  " + directive + " ", 0) != 0) continue;
        // Skips the two spaces, the directive and one space. Each comma-separated item then loses
        // one leading character before the rest is read as hexadecimal.
        std::istringstream items(line.substr(directive.size() + 3));
        for (std::string item; std::getline(items, item, ',');)
            values.push_back(std::stoul(item.substr(1), nullptr, 16));
    }
    return values;
}

TEST_F(ExportCommands, AssemblerTextAgreesWithTheBinaries) {
    const OJson conversion = convert();
    ASSERT_FALSE(conversion.is_null());
    Json args = export_args(conversion, preview_bytes(conversion));
    // Big-endian BAT and tiles make the binaries differ from the little-endian default, so the
    // text must follow the same switches.
    args["tilesBigEndian"] = true;
    args["batBigEndian"] = true;
    const CommandOutcome binaries = call("export_binaries", args);
    ASSERT_TRUE(binaries.ok) << binaries.text;
    const OJson bin = OJson::parse(binaries.text);

    // The binaries' arguments, switches included, serve the assembler export too.
    const CommandOutcome out = call("export_plain_text", args);
    ASSERT_TRUE(out.ok) << out.text;
    const OJson r = OJson::parse(out.text);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"plain_text", "tile_count", "unique_tile_count",
                                                    "bat_size"}));
    EXPECT_EQ(r.at("tile_count"), bin.at("tile_count"));
    EXPECT_EQ(r.at("unique_tile_count"), bin.at("unique_tile_count"));
    // 16 x 10 cells at 2 bytes each give 320 bytes, which is 160 BAT words.
    EXPECT_EQ(r.at("bat_size"), 320);

    const std::string text = r.at("plain_text");
    const auto bat = numbers_after(text, "BAT:", ".dw");
    ASSERT_EQ(bat.size(), 160u);
    for (std::size_t i = 0; i < bat.size(); ++i) EXPECT_EQ(bat[i], word_at(bin.at("bat"), i, true));
    const auto tiles = numbers_after(text, "TILES:", ".db");
    // Patterns appear as bytes, so the text and the binary tiles are compared byte for byte.
    EXPECT_EQ(tiles, bin.at("tiles").get<std::vector<std::uint32_t>>());
    const auto palettes = numbers_after(text, "PALETTES:", ".dw");
    // The text lists all 256 palette words of the 512-byte block.
    ASSERT_EQ(palettes.size(), 256u);
    for (std::size_t i = 0; i < palettes.size(); ++i)
        EXPECT_EQ(palettes[i], word_at(bin.at("palettes"), i, true));
}

TEST_F(ExportCommands, HtmlReportKeepsThePngBytes) {
    const OJson conversion = convert();
    ASSERT_FALSE(conversion.is_null());
    const Bytes png = preview_bytes(conversion);
    const Json args{{"basePath", (dir_ / "rapport.html").string()},
                    {"imageData", png},
                    {"palettes", Json::parse(conversion.at("palettes").dump())},
                    {"tilePaletteMap", Json::parse(conversion.at("tile_palette_map").dump())},
                    {"tileCount", conversion.at("tile_count").get<std::uint64_t>()},
                    {"uniqueTileCount", conversion.at("unique_tile_count").get<std::uint64_t>()},
                    {"vramBaseAddress", 16384},
                    {"settings", {{"resize", "nearest"}, {"width", "12"}}}};
    const CommandOutcome out = call("save_html_report", args);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    // The report is written to rapport/ next to the chosen path. The PNG must be the preview's
    // bytes unchanged.
    EXPECT_EQ(read_file(dir_ / "rapport/rapport.png"), png);
    const Bytes html = read_file(dir_ / "rapport/rapport.html");
    const std::string doc(html.begin(), html.end());
    // 96 tiles total: a 96 x 64 picture holds 12 x 8 tiles of 8 x 8.
    EXPECT_NE(
        doc.find("<div class=\"stat-value\">96</div><div class=\"stat-label\">Tuiles totales"),
        std::string::npos);
}

TEST_F(ExportCommands, BadArguments) {
    // A one-colour palette and empty lists, with source.png as the picture, give valid arguments
    // that each case spoils in one place.
    Json base = export_args(OJson::parse("{\"palettes\":[[\"#000000\"]],\"tile_palette_map\":[],"
                                         "\"empty_tiles\":[]}"),
                            read_file(dir_ / "source.png"));
    struct Case {
        const char* command;
        const char* key;
        // Each case sets a wrongly typed or out-of-range value, or removes a key. The error must
        // name that key in backticks, together with the command.
        Json value;         // null: the key is removed
        const char* named;  // the argument the rejection names
    };
    const Case cases[] = {
        {"export_binaries", "imageData", Json::array({0, 256}), "imageData"},
        {"export_binaries", "palettes", Json::array({Json::array({1})}), "palettes"},
        {"export_binaries", "tilePaletteMap", Json::array({-1}), "tilePaletteMap"},
        {"export_binaries", "emptyTiles", Json::array({1}), "emptyTiles"},
        {"export_binaries", "vramBaseAddress", 4294967296, "vramBaseAddress"},
        {"export_binaries", "batBigEndian", 1, "batBigEndian"},
        {"export_binaries", "offsetY", nullptr, "offsetY"},
        {"export_plain_text", "batWidth", 3.0, "batWidth"},
        {"export_plain_text", "imageData", nullptr, "imageData"},
    };
    for (const Case& c : cases) {
        Json args = base;
        if (c.value.is_null())
            args.erase(c.key);
        else
            args[c.key] = c.value;
        const CommandOutcome out = call(c.command, args);
        EXPECT_FALSE(out.ok) << c.command << " " << c.key;
        EXPECT_NE(out.text.find(std::string("`") + c.named + "`"), std::string::npos) << out.text;
        EXPECT_NE(out.text.find(c.command), std::string::npos) << out.text;
    }

    // Values that decode run with the defaults: not a picture is the only failure.
    for (const char* command : {"export_binaries", "export_plain_text"}) {
        Json args = base;
        args["imageData"] = Json::array({1, 2, 3});
        const CommandOutcome out = call(command, args);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text.rfind("Failed to decode image: ", 0), 0u) << out.text;

        args = base;
        args["palettes"] = Json::array({Json::array({"not a color", "#12"}), Json::array()});
        args["tilePaletteMap"] = Json::array({99999999999u, 17});
        args["emptyTiles"] = Json::array({false});
        args["offsetX"] = 4294967295u;
        EXPECT_TRUE(call(command, args).ok) << command;
    }

    const Json report{{"basePath", (dir_ / "r.html").string()},
                      {"imageData", Json::array()},
                      {"palettes", Json::array()},
                      {"tilePaletteMap", Json::array()},
                      {"tileCount", 0},
                      {"uniqueTileCount", 0},
                      {"vramBaseAddress", 0},
                      {"settings", {{"resize", 5}}}};
    // A setting whose value is a number instead of a string is refused under `settings`.
    EXPECT_NE(call("save_html_report", report).text.find("`settings`"), std::string::npos);
    const CommandOutcome no_path = call("save_binaries_to_disk", Json{{"basePath", nullptr}});
    EXPECT_NE(no_path.text.find("`basePath`"), std::string::npos);
    // The root folder as base path is refused with exactly "Invalid path", with no argument named.
    const CommandOutcome failed = call("save_binaries_to_disk", Json{{"basePath", "/"},
                                                                     {"batData", Json::array()},
                                                                     {"tilesData", Json::array()},
                                                                     {"palData", Json::array()}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Invalid path");
}

TEST_F(ExportCommands, ReachableThroughTheHarness) {
    // Empty palettes and tile lists still export the source picture.
    Json args =
        export_args(OJson::parse("{\"palettes\":[],\"tile_palette_map\":[],\"empty_tiles\":[]}"),
                    read_file(dir_ / "source.png"));
    std::ofstream(dir_ / "args.json") << args.dump();
    // Runs the harness binary in one-shot mode, with the arguments from a file and the reply saved
    // to another.
    const std::string command = std::string(TESSALINE_DISPATCH) + " export_plain_text < '" +
                                (dir_ / "args.json").string() + "' > '" +
                                (dir_ / "out.txt").string() + "'";
    // std::system's status is 0 only when the harness exited with 0, its status for an ok reply.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes out = read_file(dir_ / "out.txt");
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(text.rfind("ok {\"plain_text\":\"; ====", 0), 0u) << text.substr(0, 200);
    // The counts close the JSON on the reply line, which ends with a newline. 320 is again 16 x 10
    // cells of 2 bytes.
    EXPECT_NE(text.find("\"tile_count\":96,\"unique_tile_count\":1,\"bat_size\":320}\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tess
