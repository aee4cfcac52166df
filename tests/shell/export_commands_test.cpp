// The four export commands through dispatch_command: a real conversion exported
// and checked against ImageMagick's own decoding of the preview, the wire form
// of the replies, and bad arguments.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../common/conversion_request.hpp"
#include "../common/temp_dir.hpp"
#include "engine/image_io.hpp"
#include "shell/commands.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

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
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> keys_of(const OJson& j) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

// Blocks of 3-bit colours with black areas, so that some tiles are empty and
// the others repeat, over a 96 x 64 picture.
Picture source_picture() {
    const std::uint8_t levels[] = {0, 36, 73, 109, 146, 182, 219, 255};
    Picture p(96, 64);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint8_t* px = p.pixel(x, y);
            const bool black = (x / 24 + y / 16) % 3 == 0;
            const std::uint32_t band = (x / 8 + 3 * (y / 8)) % 5;
            px[0] = black ? 0 : levels[(band * 3 + (x % 8 < 4)) % 8];
            px[1] = black ? 0 : levels[(band + y % 2) % 8];
            px[2] = black ? 0 : levels[7 - band];
            px[3] = 255;
        }
    }
    return p;
}

class ExportCommands : public testing::Test {
  protected:
    void SetUp() override {
        const auto png = encode_png(source_picture());
        ASSERT_TRUE(png) << png.error();
        std::ofstream(dir_ / "source.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    }

    // run_conversion of the source picture at 96 x 64, no dithering.
    OJson convert() {
        Json args = testing_support::conversion_request((dir_ / "source.png").string(), 96, 64);
        args["resizeMethod"] = "nearest";
        args["paletteCount"] = 6;
        args["seed"] = 3;
        const CommandOutcome out = call("run_conversion", args);
        EXPECT_TRUE(out.ok) << out.text;
        return out.ok ? OJson::parse(out.text) : OJson();
    }

    static Bytes preview_bytes(const OJson& conversion) {
        gsize size = 0;
        guchar* data =
            g_base64_decode(conversion.at("preview_base64").get<std::string>().c_str(), &size);
        Bytes bytes(data, data + size);
        g_free(data);
        return bytes;
    }

    // The preview decoded by ImageMagick, not by the codec the exports use.
    Bytes independent_rgba(const Bytes& png) {
        const fs::path in = dir_ / "preview.png", out = dir_ / "preview.rgba";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
        const std::string command =
            "convert 'png:" + in.string() + "' -depth 8 'rgba:" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_file(out);
    }

    static Json export_args(const OJson& conversion, const Bytes& png) {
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
    const fs::path dir_ = temp_.path;
};

std::uint16_t word_at(const Json& bytes, std::size_t i, bool big_endian) {
    const std::uint16_t a = bytes.at(2 * i).get<std::uint16_t>(),
                        b = bytes.at(2 * i + 1).get<std::uint16_t>();
    return big_endian ? static_cast<std::uint16_t>(a << 8 | b)
                      : static_cast<std::uint16_t>(b << 8 | a);
}

TEST_F(ExportCommands, BinariesRebuildThePreview) {
    const OJson conversion = convert();
    ASSERT_FALSE(conversion.is_null());
    const Bytes png = preview_bytes(conversion);
    const Bytes rgba = independent_rgba(png);
    ASSERT_EQ(rgba.size(), 96u * 64 * 4);

    const Json args = export_args(conversion, png);
    const CommandOutcome out = call("export_binaries", args);
    ASSERT_TRUE(out.ok) << out.text;
    const OJson r = OJson::parse(out.text);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{
                              "bat", "tiles", "palettes", "tile_count", "unique_tile_count",
                              "image_width", "image_height", "bat_width", "bat_height",
                              "palette_count", "empty_tile_count", "debug_info"}));
    EXPECT_EQ(r.at("unique_tile_count"), conversion.at("unique_tile_count"));
    EXPECT_EQ(r.at("tile_count"), 96u / 8 * 64 / 8);
    ASSERT_EQ(r.at("bat").size(), 2u * 16 * 10);
    ASSERT_EQ(r.at("palettes").size(), 512u);
    ASSERT_EQ(r.at("tiles").size(), 32 * r.at("unique_tile_count").get<std::size_t>());
    std::size_t empty_count = 0;
    for (const bool e : conversion.at("empty_tiles")) empty_count += e;
    EXPECT_EQ(r.at("empty_tile_count"), empty_count);
    EXPECT_GT(empty_count, 0u);

    // Every pixel of the preview, read back through BAT word, pattern and palette
    // word, gives the 9-bit colour of the independently decoded pixel.
    for (std::uint32_t row = 0; row < 10; ++row) {
        for (std::uint32_t column = 0; column < 16; ++column) {
            const std::uint16_t word = word_at(r.at("bat"), row * 16 + column, false);
            const std::uint32_t tx = column - 2, ty = row - 1;
            if (column < 2 || row < 1 || tx >= 12 || ty >= 8) {
                EXPECT_EQ(word, 0x0400) << "cell " << column << "," << row;
                continue;
            }
            const std::uint32_t palette = word >> 12, pattern = (word & 0xFFF) - 0x400;
            const std::uint32_t tile = ty * 12 + tx;
            EXPECT_EQ(pattern, conversion.at("tile_to_unique").at(tile).get<std::uint32_t>());
            for (std::uint32_t y = 0; y < 8; ++y) {
                for (std::uint32_t x = 0; x < 8; ++x) {
                    // Tiles came little-endian: the bytes of each pair are exchanged.
                    const auto plane = [&](std::uint32_t b) {
                        return (r.at("tiles").at(pattern * 32 + (b ^ 1)).get<std::uint32_t>() >>
                                (7 - x)) &
                               1;
                    };
                    const std::uint32_t index = plane(2 * y) | plane(2 * y + 1) << 1 |
                                                plane(16 + 2 * y) << 2 | plane(17 + 2 * y) << 3;
                    const std::uint8_t* px = &rgba[((ty * 8 + y) * 96 + tx * 8 + x) * 4];
                    const std::uint16_t expected =
                        (px[1] >> 5) << 6 | (px[0] >> 5) << 3 | px[2] >> 5;
                    ASSERT_EQ(word_at(r.at("palettes"), palette * 16 + index, true), expected)
                        << "tile " << tile << " pixel " << x << "," << y;
                }
            }
        }
    }

    // The three lists written as they came.
    const std::string base = (dir_ / "out/Données & <co>.bin").string();
    const CommandOutcome saved = call("save_binaries_to_disk", Json{{"basePath", base},
                                                                    {"batData", r.at("bat")},
                                                                    {"tilesData", r.at("tiles")},
                                                                    {"palData", r.at("palettes")}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    const fs::path folder = dir_ / "out" / "Données & <co>";
    EXPECT_EQ(read_file(folder / "Données & <co>.bat"), r.at("bat").get<Bytes>());
    EXPECT_EQ(read_file(folder / "Données & <co>.tiles"), r.at("tiles").get<Bytes>());
    EXPECT_EQ(read_file(folder / "Données & <co>.pal"), r.at("palettes").get<Bytes>());
}

// The words and bytes of the ".dw" or ".db" lines after `label`, up to the next blank line.
std::vector<std::uint32_t> numbers_after(const std::string& text, const std::string& label,
                                         const std::string& directive) {
    std::vector<std::uint32_t> values;
    std::istringstream in(text.substr(text.find("\n" + label + "\n") + 1));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("; ---", 0) != 0) {
        if (line.rfind("  " + directive + " ", 0) != 0) continue;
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
    EXPECT_EQ(r.at("bat_size"), 320);

    const std::string text = r.at("plain_text");
    const auto bat = numbers_after(text, "BAT:", ".dw");
    ASSERT_EQ(bat.size(), 160u);
    for (std::size_t i = 0; i < bat.size(); ++i) EXPECT_EQ(bat[i], word_at(bin.at("bat"), i, true));
    const auto tiles = numbers_after(text, "TILES:", ".db");
    EXPECT_EQ(tiles, bin.at("tiles").get<std::vector<std::uint32_t>>());
    const auto palettes = numbers_after(text, "PALETTES:", ".dw");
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
    EXPECT_EQ(read_file(dir_ / "rapport/rapport.png"), png);
    const Bytes html = read_file(dir_ / "rapport/rapport.html");
    const std::string doc(html.begin(), html.end());
    EXPECT_NE(
        doc.find("<div class=\"stat-value\">96</div><div class=\"stat-label\">Tuiles totales"),
        std::string::npos);
}

TEST_F(ExportCommands, BadArguments) {
    Json base = export_args(OJson::parse("{\"palettes\":[[\"#000000\"]],\"tile_palette_map\":[],"
                                         "\"empty_tiles\":[]}"),
                            read_file(dir_ / "source.png"));
    struct Case {
        const char* command;
        const char* key;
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
        args["palettes"] = Json::array({Json::array({"not a colour", "#12"}), Json::array()});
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
    EXPECT_NE(call("save_html_report", report).text.find("`settings`"), std::string::npos);
    const CommandOutcome no_path = call("save_binaries_to_disk", Json{{"basePath", nullptr}});
    EXPECT_NE(no_path.text.find("`basePath`"), std::string::npos);
    const CommandOutcome failed = call("save_binaries_to_disk", Json{{"basePath", "/"},
                                                                     {"batData", Json::array()},
                                                                     {"tilesData", Json::array()},
                                                                     {"palData", Json::array()}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Invalid path");
}

TEST_F(ExportCommands, ReachableThroughTheHarness) {
    Json args =
        export_args(OJson::parse("{\"palettes\":[],\"tile_palette_map\":[],\"empty_tiles\":[]}"),
                    read_file(dir_ / "source.png"));
    std::ofstream(dir_ / "args.json") << args.dump();
    const std::string command = std::string(TESSALINE_DISPATCH) + " export_plain_text < '" +
                                (dir_ / "args.json").string() + "' > '" +
                                (dir_ / "out.txt").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes out = read_file(dir_ / "out.txt");
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(text.rfind("ok {\"plain_text\":\"; ====", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\"tile_count\":96,\"unique_tile_count\":1,\"bat_size\":320}\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tess
