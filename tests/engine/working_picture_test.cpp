// Where the tone curve reaches in a conversion: every pixel of the working
// picture, the bands of a fitted picture and the partial tiles included, but
// never alpha, colour 0 or the fill that the 3-bit copy gives transparent pixels.
#include "engine/working_picture.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../common/conversion_request.hpp"
#include "../common/pictures.hpp"
#include "../common/temp_dir.hpp"
#include "engine/conversion.hpp"
#include "engine/image_io.hpp"

namespace tess {
namespace {

using testing_support::make_picture;
using testing_support::pixel_at;

// 255 - v: every level moves, and (0, 219, 255) comes out as the fill colour.
std::vector<std::uint8_t> inverted() {
    std::vector<std::uint8_t> lut(256);
    for (int v = 0; v < 256; ++v) lut[v] = static_cast<std::uint8_t>(255 - v);
    return lut;
}

constexpr Rgba FILL = {255, 36, 0, 255};  // #FF2400 is its own 3-bit colour

struct Converted {
    ConversionResult result;
    Picture preview;
};

Converted convert(const Picture& source, std::uint32_t w, std::uint32_t h, bool keep_ratio,
                  std::vector<std::uint8_t> lut) {
    const testing_support::TmpdirHere tmp;  // the clustering log goes there
    const std::string path = tmp.dir / "source.png";
    const auto png = encode_png(source);
    EXPECT_TRUE(png);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    ConversionSettings s = testing_support::conversion_settings(path, w, h);
    s.resize_method = "nearest";
    s.background_color = "#FF2400";
    s.keep_ratio = keep_ratio;
    s.curve_lut = std::move(lut);
    auto result = run_conversion(ProgressSink{}, std::move(s));
    EXPECT_TRUE(result) << result.error();
    if (!result) return {};
    gsize length = 0;
    guchar* bytes = g_base64_decode(result->preview_base64.c_str(), &length);
    auto preview = decode_image_buffer(std::span<const std::uint8_t>(bytes, length));
    g_free(bytes);
    EXPECT_TRUE(preview) << preview.error();
    return {std::move(*result), preview ? std::move(*preview) : Picture()};
}

// Stretched, 20 x 8: tile 0 holds transparent pixels and half-transparent ones
// that the curve turns into the fill colour, tile 1 one opaque colour, and the
// last four columns belong to no tile.
TEST(ToneCurve, ReachesColorsNotAlphaNorColorZero) {
    const Picture source = make_picture(20, 8, [](std::uint32_t x, std::uint32_t y) {
        if (x >= 16) return Rgba{1, 2, 3, 77};
        if (x >= 8) return Rgba{200, 100, 50, 255};
        return (x + y) % 2 ? Rgba{0, 219, 255, 100} : Rgba{10, 20, 30, 0};
    });
    const Converted c = convert(source, 20, 8, false, inverted());
    ASSERT_EQ(c.preview.width, 20u);
    // Colour 0 is the background as given; transparent pixels are that same
    // colour in the 3-bit copy, so tile 0 holds colour 0 alone and is empty.
    EXPECT_EQ(c.result.palettes.at(0).at(0), "#FF2400");
    EXPECT_EQ(c.result.empty_tiles, (std::vector<bool>{true, false}));
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            // The empty tile and the partial column keep the curved colours with
            // their own alpha; tile 1 maps its curved (55, 155, 205).
            const Rgba expected = x >= 16       ? Rgba{254, 253, 252, 77}
                                  : x >= 8      ? Rgba{73, 146, 219, 255}
                                  : (x + y) % 2 ? Rgba{255, 36, 0, 100}
                                                : Rgba{245, 235, 225, 0};
            EXPECT_EQ(pixel_at(c.preview, x, y), expected);
        }
    }
}

// Fitted, 16 x 8 into 16 x 24: the bands are the fill colour before the curve,
// so with the curve they are another colour than colour 0 and not empty.
TEST(ToneCurve, ReachesTheBandsOnlyWithAFullTable) {
    const Picture source = make_picture(16, 8, [](auto, auto) { return Rgba{200, 100, 50, 255}; });
    struct Case {
        std::vector<std::uint8_t> lut;
        Rgba band, picture;
        bool bands_empty;
    };
    std::vector<std::uint8_t> short_table = inverted();
    short_table.pop_back();
    const Case cases[] = {
        {inverted(), {0, 219, 255, 255}, {73, 146, 219, 255}, false},
        {short_table, FILL, {182, 109, 36, 255}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lut.size());
        const Converted c = convert(source, 16, 24, true, k.lut);
        ASSERT_EQ(c.preview.height, 24u);
        EXPECT_EQ(c.result.palettes.at(0).at(0), "#FF2400");
        const bool e = k.bands_empty;
        EXPECT_EQ(c.result.empty_tiles, (std::vector<bool>{e, e, false, false, e, e}));
        for (std::uint32_t y = 0; y < 24; ++y)
            for (std::uint32_t x = 0; x < 16; ++x)
                ASSERT_EQ(pixel_at(c.preview, x, y), y >= 8 && y < 16 ? k.picture : k.band)
                    << x << "," << y;
    }
}

TEST(WorkingPicture, CurveKeepsAlphaAndTheCopyFillsOnlyTransparentPixels) {
    Picture working = make_picture(3, 1, [](std::uint32_t x, auto) {
        const std::uint8_t alpha[] = {0, 1, 255};
        return Rgba{100, 150, 200, alpha[x]};
    });
    apply_curve(working, inverted());
    EXPECT_EQ(pixel_at(working, 0, 0), (Rgba{155, 105, 55, 0}));
    EXPECT_EQ(pixel_at(working, 1, 0), (Rgba{155, 105, 55, 1}));
    const Picture copy = three_bit_copy(working, {26, 43, 60, 255});
    EXPECT_EQ(pixel_at(copy, 0, 0), (Rgba{36, 36, 73, 255}));
    EXPECT_EQ(pixel_at(copy, 1, 0), (Rgba{146, 109, 73, 255}));
    EXPECT_EQ(pixel_at(copy, 2, 0), (Rgba{146, 109, 73, 255}));
}

}  // namespace
}  // namespace tess
