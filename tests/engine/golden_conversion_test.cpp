// Whole conversions of small pictures, with every result written out: the
// palettes, the tile map, the empty tiles, the pattern indices and each pixel of
// the preview. The expected values were worked out independently, not read
// back from the engine.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "../common/conversion_request.hpp"
#include "../common/pictures.hpp"
#include "../common/temp_dir.hpp"
#include "engine/color_text.hpp"
#include "engine/conversion.hpp"
#include "engine/image_io.hpp"

namespace tess {
namespace {

using testing_support::make_picture;
using testing_support::PixelFn;

// Colours of the pictures drawn as text, and of preview pixels that keep their
// working value.
const std::map<char, Rgba> LEGEND = {
    {'k', {0, 0, 0, 255}},     {'w', {255, 255, 255, 255}}, {'r', {255, 0, 0, 255}},
    {'g', {0, 255, 0, 255}},   {'b', {0, 0, 255, 255}},     {'y', {255, 255, 0, 255}},
    {'o', {255, 128, 0, 255}},
};

PixelFn drawn(std::vector<std::string> rows) {
    return [rows = std::move(rows)](std::uint32_t x, std::uint32_t y) {
        return LEGEND.at(rows[y][x]);
    };
}

std::uint8_t u8(std::uint32_t v) {
    return static_cast<std::uint8_t>(v);
}

// Two tiles of 64 distinct colours each, none of them a 3-bit colour: more
// colours than a palette holds, so every dither mode has something to do.
Rgba gradient(std::uint32_t x, std::uint32_t y) {
    if (x < 8) return {u8(20 + 33 * x), u8(20 + 33 * y), 100, 255};
    return {u8(200 - 25 * (x - 8)), 90, u8(20 + 30 * y), 255};
}

// Red left, green dim above and bright below, blue rising to the bottom right.
Rgba quadrants(std::uint32_t x, std::uint32_t y) {
    return {u8(x < 8 ? 255 : 0), u8(y < 8 ? 40 : 200), u8((x + y) * 8), 255};
}

struct Setup {
    const char* resize = "nearest";
    const char* dither = "none";
    std::uint8_t palettes = 16;
    const char* background = "#000000";
    bool keep_ratio = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> mask{};  // used whenever it holds values
    std::uint32_t mask_width = 0, mask_height = 0;
    std::vector<std::int32_t> groups{};
};

struct Golden {
    const char* name;
    std::uint32_t width, height;
    PixelFn source;
    Setup setup;
    std::vector<Palette> in_use;  // unpadded, in final order; the others hold colour 0 alone
    std::vector<std::uint64_t> map;
    std::vector<bool> empty;
    std::vector<std::uint64_t> to_unique;
    // A hex digit indexes the palette of the pixel's tile; a letter is a LEGEND colour.
    std::vector<std::string> preview;
};

std::vector<std::uint8_t> mask_rows(std::uint32_t w, std::uint32_t dithered_rows, std::uint32_t h) {
    std::vector<std::uint8_t> m(std::size_t{w} * h, 255);
    std::fill_n(m.begin(), std::size_t{w} * dithered_rows, 0);
    return m;
}

std::vector<std::uint8_t> mask_columns(std::uint32_t w, std::uint32_t dithered_columns,
                                       std::uint32_t h) {
    std::vector<std::uint8_t> m(std::size_t{w} * h, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        std::fill_n(m.begin() + std::size_t{y} * w, dithered_columns, 0);
    return m;
}

const Palette GRADIENT_TILE1 = {"#244924", "#244949", "#2449B6", "#2449DB", "#4949B6",
                                "#6D4924", "#6D4949", "#6D49B6", "#6D49DB", "#924924",
                                "#9249B6", "#B64924", "#B64949", "#B6496D", "#B649B6"};
const Palette GRADIENT_TILE0 = {"#24246D", "#24496D", "#246D6D", "#24926D", "#24B66D",
                                "#24DB6D", "#24FF6D", "#49246D", "#49FF6D", "#6D246D",
                                "#92246D", "#B6246D", "#DB246D", "#FF246D", "#FFFF6D"};

// Colour 0, then `rest`.
Palette with_color0(const char* color0, const Palette& rest) {
    Palette p{color0};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// The gradient, or (for a target taller than wide) the gradient turned on its
// side: whatever the dithering, each tile gets a palette of its own 15 most
// used 3-bit colours; both are used once, and tile 1's comes first by its
// working number.
Golden gradient_case(const char* name, Setup setup, std::vector<std::string> preview) {
    const bool sideways = setup.height > setup.width;
    const Palette tile0 = with_color0(setup.background, GRADIENT_TILE0);
    const Palette tile1 = with_color0(setup.background, GRADIENT_TILE1);
    return {name,
            sideways ? 8u : 16u,
            sideways ? 16u : 8u,
            sideways ? PixelFn([](std::uint32_t x, std::uint32_t y) { return gradient(y, x); })
                     : PixelFn(gradient),
            std::move(setup),
            {tile1, tile0},
            {1, 0},
            {false, false},
            {1, 2},
            std::move(preview)};
}

std::vector<Golden> golden_cases() {
    const std::vector<std::string> usage_rows(8, "rrrrrrrrbbbbbbbbkkkrrrrrgggggggg");
    const std::vector<std::string> cost_rows(8, "rrrrrrrrbbbbbbbbgggggggg");
    const std::vector<std::string> group_rows(8, "ryryryrybbbbbbbbkkkkkkkkgwgwgwgwyryryryr");
    return {
        // Red has two tiles (the second with a black edge, a pattern of its own);
        // blue and green have one each and keep their working order.
        {"usage ties keep the working order",
         32,
         8,
         drawn(usage_rows),
         {.width = 32, .height = 8},
         {{"#000000", "#FF0000"}, {"#000000", "#0000FF"}, {"#000000", "#00FF00"}},
         {0, 1, 0, 2},
         {false, false, false, false},
         {1, 1, 2, 1},
         {
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
             "11111111111111110001111111111111",
         }},
        // Two palettes for three colours: blue and green seed them (their hashes are
        // the smaller), and red, as far from both, joins the lower-numbered one.
        {"cost ties go to the lower palette",
         24,
         8,
         drawn(cost_rows),
         {.palettes = 2, .width = 24, .height = 8},
         {{"#000000", "#0000FF", "#FF0000"}, {"#000000", "#00FF00"}},
         {0, 0, 1},
         {false, false, false},
         {1, 2, 2},
         {
             "222222221111111111111111",
             "222222221111111111111111",
             "222222221111111111111111",
             "222222221111111111111111",
             "222222221111111111111111",
             "222222221111111111111111",
             "222222221111111111111111",
             "222222221111111111111111",
         }},
        // Tiles 0 and 3 in group 1; tile 1 in group 5, beyond the three palettes, so
        // on a palette of colour 0 alone and blank; tile 2 black and so empty
        // whatever its group; tile 4 free: it costs nothing on palettes 0 and 1
        // alike and takes 0, which the empty tile also counts for, so palettes 0
        // and 1 tie on usage.
        {"palette groups",
         40,
         8,
         drawn(group_rows),
         {.palettes = 3, .width = 40, .height = 8, .groups = {1, 5, 1, 1, -1}},
         {{"#000000", "#FF0000", "#FFFF00"},
          {"#000000", "#00FF00", "#FF0000", "#FFFF00", "#FFFFFF"}},
         {1, 5, 0, 1, 0},
         {false, false, true, false, false},
         {1, 0, 0, 2, 3},
         {
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
             "2323232300000000kkkkkkkk1414141421212121",
         }},
        gradient_case("no dithering", {.palettes = 2, .width = 16, .height = 8},
                      {
                          "118ABCDECCA66611",
                          "118ABCDECCA66611",
                          "222ABCDEDDD77722",
                          "3333BCDEEEE77722",
                          "44444CFFEEB88533",
                          "55559FFFFFB88533",
                          "66999FFFFFB88533",
                          "77999FFFFF999944",
                      }),
        gradient_case("Floyd-Steinberg",
                      {.dither = "floyd", .palettes = 2, .width = 16, .height = 8},
                      {
                          "118ABCDECCA66611",
                          "11AACCDECCAA6111",
                          "23AABCDEDDD77722",
                          "3444FBFDEEE75252",
                          "444C9DFFEFB87523",
                          "5599F4FEFFE88553",
                          "669C9FFFFFB98533",
                          "7999FFFFFF999944",
                      }),
        gradient_case("ordered dither",
                      {.dither = "ordered", .palettes = 2, .width = 16, .height = 8},
                      {
                          "118ABCDECCAA6611",
                          "21AABCDEDCD67121",
                          "232ABCDEDD777722",
                          "4343CCDEEEE77722",
                          "44444CDFEEEB7533",
                          "55959FFFFFB88553",
                          "66699FFFFFB95534",
                          "7799FFFFFF999944",
                      }),
        // 16 x 8 fitted into 16 x 9: one spare row, below, as floor(1 / 2) = 0 puts
        // both the picture and the mask's box at the top. The mask dithers rows 0-3
        // (the Floyd-Steinberg rows above); rows 4-7 are the undithered ones.
        gradient_case("mask, odd margin below",
                      {.dither = "floyd",
                       .palettes = 2,
                       .background = "#0000FF",
                       .keep_ratio = true,
                       .width = 16,
                       .height = 9,
                       .mask = mask_rows(16, 4, 8),
                       .mask_width = 16,
                       .mask_height = 8},
                      {
                          "118ABCDECCA66611",
                          "11AACCDECCAA6111",
                          "23AABCDEDDD77722",
                          "3444FBFDEEE75252",
                          "44444CFFEEB88533",
                          "55559FFFFFB88533",
                          "66999FFFFFB88533",
                          "77999FFFFF999944",
                          "bbbbbbbbbbbbbbbb",
                      }),
        // The same sideways: the gradient turned to 8 x 16 and fitted into 9 x 16,
        // the spare column on the right; the mask dithers columns 0-3 with the
        // ordered dither.
        gradient_case("mask, odd margin on the right",
                      {.dither = "ordered",
                       .palettes = 2,
                       .background = "#FF8000",
                       .keep_ratio = true,
                       .width = 9,
                       .height = 16,
                       .mask = mask_columns(8, 4, 16),
                       .mask_width = 8,
                       .mask_height = 16},
                      {
                          "11234567o",
                          "81334567o",
                          "8A234599o",
                          "BAB34599o",
                          "BBBB4999o",
                          "CCCCCFFFo",
                          "DDDD0FFFo",
                          "EEEE0FFFo",
                          "CCDEEFFFo",
                          "CCEEEFFFo",
                          "AA7EBBB9o",
                          "A6778889o",
                          "66778889o",
                          "61725559o",
                          "12223334o",
                          "11223334o",
                      }),
        {"nearest, enlarged",
         4,
         2,
         drawn({"rgby", "bwkr"}),
         {.width = 16, .height = 8},
         {{"#000000", "#0000FF", "#00FF00", "#FF0000", "#FFFFFF"},
          {"#000000", "#0000FF", "#FF0000", "#FFFF00"}},
         {0, 1},
         {false, false},
         {1, 2},
         {
             "3333222211113333",
             "3333222211113333",
             "3333222211113333",
             "3333222211113333",
             "1111444400002222",
             "1111444400002222",
             "1111444400002222",
             "1111444400002222",
         }},
        // 64 colours after the 3-bit reduction; the palette keeps 15 of them.
        {"Catmull-Rom, enlarged",
         2,
         2,
         drawn({"rg", "bw"}),
         {.resize = "catmullrom", .width = 8, .height = 8},
         {{"#000000", "#0000DB", "#0000FF", "#00DB00", "#00FF00", "#4900B6", "#4949FF", "#49B600",
           "#49FF49", "#B60049", "#B64900", "#FF0000", "#FF0024", "#FFDBFF", "#FFFFDB", "#FFFFFF"}},
         {0},
         {false},
         {1},
         {
             "BBBA7344",
             "BBBA7344",
             "CCCA7344",
             "99997888",
             "55556EEE",
             "1116DDEE",
             "2226DDFF",
             "2226DDFF",
         }},
        {"Lanczos3, reduced",
         16,
         16,
         quadrants,
         {.resize = "lanczos", .width = 8, .height = 8},
         {{"#000000", "#002449", "#00246D", "#002492", "#00B692", "#00B6B6", "#00B6DB", "#00DB92",
           "#00DBB6", "#FF2424", "#FF2449", "#FF246D", "#FFB649", "#FFB66D", "#FFB692", "#FFDB6D"}},
         {0},
         {false},
         {1},
         {
             "999A1122",
             "99AA1223",
             "9AAA2233",
             "AAAB2333",
             "CCDD4455",
             "CFFE7888",
             "DDEE5556",
             "DEEE5566",
         }},
    };
}

std::string save_png(const testing_support::TempDir& dir, const std::string& name,
                     const Picture& p) {
    const auto png = encode_png(p);
    EXPECT_TRUE(png);
    const std::string path = dir / name;
    std::ofstream out(path, std::ios::binary);
    if (png)
        out.write(reinterpret_cast<const char*>(png->data()),
                  static_cast<std::streamsize>(png->size()));
    return path;
}

Picture decode_preview(const std::string& base64) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    auto decoded = decode_image_buffer(std::span<const std::uint8_t>(bytes, length));
    g_free(bytes);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? std::move(*decoded) : Picture{};
}

ConversionSettings settings_of(const Setup& s, const std::string& path) {
    ConversionSettings c = testing_support::conversion_settings(path, s.width, s.height);
    c.resize_method = s.resize;
    c.palette_count = s.palettes;
    c.dither_mode = s.dither;
    c.background_color = s.background;
    c.keep_ratio = s.keep_ratio;
    c.use_dither_mask = !s.mask.empty();
    c.dither_mask = s.mask;
    c.mask_width = s.mask_width;
    c.mask_height = s.mask_height;
    c.palette_group_constraints = s.groups;
    return c;
}

// The expected preview as the decoded PNG would hold it.
Picture expected_preview(const Golden& g, const std::vector<Palette>& palettes16) {
    Picture p(g.setup.width, g.setup.height);
    const std::uint32_t tiles_x = g.setup.width / 8;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const char c = g.preview[y][x];
            Rgba color{};
            if (LEGEND.contains(c)) {
                color = LEGEND.at(c);
            } else {
                const std::size_t tile = std::size_t{y / 8} * tiles_x + x / 8;
                const int index = c <= '9' ? c - '0' : c - 'A' + 10;
                color = parse_hex_color(palettes16.at(g.map.at(tile)).at(index)).value();
            }
            std::uint8_t* px = p.pixel(x, y);
            px[0] = color.r, px[1] = color.g, px[2] = color.b, px[3] = color.a;
        }
    return p;
}

TEST(GoldenConversion, SmallPicturesGiveTheirWrittenOutResults) {
    const testing_support::TempDir dir;
    int n = 0;
    for (const Golden& g : golden_cases()) {
        SCOPED_TRACE(g.name);
        const std::string path = save_png(dir, "golden" + std::to_string(n++) + ".png",
                                          make_picture(g.width, g.height, g.source));
        const auto result = run_conversion(ProgressSink{}, settings_of(g.setup, path));
        ASSERT_TRUE(result) << result.error();

        const std::string color0 = g.in_use.at(0).at(0);
        std::vector<Palette> palettes16;
        for (Palette p : g.in_use) {
            p.resize(16, color0);
            palettes16.push_back(std::move(p));
        }
        palettes16.resize(16, Palette(16, color0));
        ASSERT_EQ(result->palettes.size(), 16u);
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(result->palettes[i], palettes16[i]) << "palette " << i;
        EXPECT_EQ(result->tile_palette_map, g.map);
        EXPECT_EQ(result->empty_tiles, g.empty);
        EXPECT_EQ(result->tile_count, g.map.size());
        EXPECT_EQ(result->tile_to_unique, g.to_unique);
        EXPECT_EQ(result->unique_tile_count,
                  1 + *std::max_element(g.to_unique.begin(), g.to_unique.end()));

        const Picture preview = decode_preview(result->preview_base64);
        const Picture expected = expected_preview(g, palettes16);
        ASSERT_EQ(preview.width, expected.width);
        ASSERT_EQ(preview.height, expected.height);
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < expected.height; ++y)
            for (std::uint32_t x = 0; x < expected.width; ++x) {
                const std::uint8_t* got = preview.pixel(x, y);
                const std::uint8_t* want = expected.pixel(x, y);
                if (std::equal(got, got + 4, want) || ++wrong > 3) continue;
                ADD_FAILURE() << "pixel " << x << "," << y << ": got " << int{got[0]} << ","
                              << int{got[1]} << "," << int{got[2]} << "," << int{got[3]}
                              << ", expected " << int{want[0]} << "," << int{want[1]} << ","
                              << int{want[2]} << "," << int{want[3]};
            }
        EXPECT_EQ(wrong, 0u) << "preview pixels that differ";
    }
}

}  // namespace
}  // namespace tess
