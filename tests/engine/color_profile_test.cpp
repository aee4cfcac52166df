// Pictures carrying an embedded ICC profile decode in sRGB; pictures without
// one, or with an sRGB one or one that cannot be used, decode as before.
#include "engine/color_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/picture_headers.hpp"
#include "../common/pictures.hpp"
#include "../common/profiled_pictures.hpp"
#include "../common/temp_dir.hpp"
#include "engine/color_text.hpp"
#include "engine/conversion.hpp"
#include "engine/image_io.hpp"

namespace tess {
namespace {

using namespace testing_support;

// Centre of quadrant q, numbered left to right then top to bottom; q = 3 on a 96 x 64 picture is
// (48 + 24, 32 + 16) = (72, 48).
Rgba quadrant_centre(const Picture& p, int q) {
    return pixel_at(p, (q % 2) * p.width / 2 + p.width / 4, (q / 2) * p.height / 2 + p.height / 4);
}

// A picture of many colours, for byte-for-byte comparisons.
Picture photo_like() {
    // 96 x 64, with red stepping by 8 per column, green by 4 per row and blue from x times y, each
    // wrapping at 256.
    return make_picture(96, 64, [](std::uint32_t x, std::uint32_t y) {
        return Rgba{static_cast<std::uint8_t>(x * 8 % 256), static_cast<std::uint8_t>(y * 4),
                    static_cast<std::uint8_t>((x * y) % 256), 255};
    });
}

// The PNG file at `path` given an iCCP chunk of `profile` as it is, which the
// library's saver would refuse to write for a profile it cannot read.
void add_iccp(const std::string& path, const Bytes& profile) {
    // Reads the whole file into memory before rewriting it in place.
    std::ifstream in(path, std::ios::binary);
    Bytes png{std::istreambuf_iterator<char>(in), {}};
    in.close();
    // Name, compression method, then a zlib stream of one stored block.
    Bytes chunk = {0, 0, 0, 0, 'i', 'C', 'C', 'P', 'i', 'c', 'c', 0, 0, 0x78, 0x01, 0x01};
    // The stored block's length and its ones' complement follow in little-endian order; n is
    // 16-bit, the width of those fields.
    const auto n = static_cast<std::uint16_t>(profile.size());
    chunk.insert(chunk.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
    chunk.insert(chunk.end(), profile.begin(), profile.end());
    // Adler-32 of the profile, the zlib trailer, written big-endian after the data.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : profile) a = (a + byte) % 65521, b = (b + a) % 65521;
    // Room for the four-byte Adler-32 and the four-byte chunk CRC.
    chunk.resize(chunk.size() + 8);
    testing_support::put_be(chunk, chunk.size() - 8, (b << 16) | a, 4);
    // The PNG length field counts only the data, not itself, the type or the CRC, hence 12 bytes
    // fewer.
    testing_support::put_be(chunk, 0, static_cast<std::uint32_t>(chunk.size() - 12), 4);
    // The CRC covers the chunk type and data, from byte 4 up to the CRC itself.
    testing_support::put_be(chunk, chunk.size() - 4,
                            testing_support::crc32(chunk.data() + 4, chunk.size() - 8), 4);
    // 33 is the 8-byte signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
    // so the new chunk follows IHDR directly.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

TEST(ColorProfile, WideGamutPicturesDecodeInSrgb) {
    testing_support::TempDir dir;
    struct Case {
        const char* file;
        Bytes profile;
        int tolerance;
    };
    const Case cases[] = {
        {"adobe.png", adobe_rgb(), 2},   {"adobe.jpg", adobe_rgb(), 4},
        {"prophoto.png", prophoto(), 3}, {"prophoto.jpg", prophoto(), 4},
        {"adobe.webp", adobe_rgb(), 2},
    };
    // Each file holds the four colours as in_space gives them in the profile's space, with that
    // profile embedded. Decoding must bring each quadrant centre back within the case's tolerance
    // of FOUR_COLORS, and the JPEG cases allow the widest, 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        write_with_profile(in_space(four_colors(), c.profile), path, c.profile);
        const auto decoded = decode_image_file(path);
        ASSERT_TRUE(decoded) << decoded.error();
        for (int q = 0; q < 4; ++q) {
            const Rgba got = quadrant_centre(*decoded, q), want = FOUR_COLORS[q];
            EXPECT_LE(std::abs(got.r - want.r), c.tolerance) << q;
            EXPECT_LE(std::abs(got.g - want.g), c.tolerance) << q;
            EXPECT_LE(std::abs(got.b - want.b), c.tolerance) << q;
        }
    }
}

TEST(ColorProfile, ConversionOfAnAdobeRgbPhotoFindsTheSrgbLevels) {
    testing_support::TempDir dir;
    const std::string path = dir / "adobe.jpg";
    write_with_profile(in_space(four_colors(64), adobe_rgb()), path, adobe_rgb());
    ConversionSettings s;
    s.input_path = path;
    s.resize_method = "lanczos";
    s.dither_mode = "none";
    s.background_color = "#000000";
    s.target_width = s.target_height = 64;
    const auto result = run_conversion(ProgressSink{}, s);
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> colors;
    // Gathers the colour texts of every palette into one list so that has() can search them all.
    for (const auto& palette : result->palettes)
        colors.insert(colors.end(), palette.begin(), palette.end());
    // Matches the exact text, so the expected colours are written in the capitals the conversion
    // produces.
    const auto has = [&](const char* c) {
        return std::find(colors.begin(), colors.end(), c) != colors.end();
    };
    EXPECT_TRUE(has("#24B649"));   // (36, 182, 73)
    EXPECT_FALSE(has("#6DB649"));  // (109, 182, 73): the profile ignored
}

TEST(ColorProfile, AlphaAndGreyKeepTheirMeaning) {
    testing_support::TempDir dir;
    // Alpha is not a colour: it comes through as stored.
    const Picture faded = make_picture(32, 8, [](std::uint32_t x, std::uint32_t) {
        return Rgba{40, 180, 80, static_cast<std::uint8_t>(x * 8)};
    });
    write_with_profile(faded, dir / "alpha.png", adobe_rgb(), 4);
    const auto alpha = decode_image_file(dir / "alpha.png");
    ASSERT_TRUE(alpha) << alpha.error();
    for (std::uint32_t x = 0; x < 32; ++x) {
        // Each stored alpha, x * 8, from 0 to 248, must come back exactly.
        EXPECT_EQ(pixel_at(*alpha, x, 3).a, x * 8);
        EXPECT_LE(pixel_at(*alpha, x, 3).r, 20) << x;  // Adobe RGB's green is greener
    }
    // A grey picture in linear light: its middle grey is sRGB's 188.
    const Picture mid = make_picture(8, 8, [](auto, auto) { return Rgba{128, 128, 128, 255}; });
    write_with_profile(mid, dir / "linear.png", linear_grey(), 1);
    const auto grey = decode_image_file(dir / "linear.png");
    ASSERT_TRUE(grey) << grey.error();
    const Rgba g = pixel_at(*grey, 4, 4);
    EXPECT_NEAR(g.r, 188, 2);
    // Equal channels show that the grey profile left the picture grey.
    EXPECT_EQ(g.r, g.g);
    EXPECT_EQ(g.g, g.b);
}

// sRGB profiles of either version, and profiles that cannot be used, leave
// every byte as the picture without a profile decodes.
TEST(ColorProfile, SrgbAndUnusableProfilesChangeNoByte) {
    testing_support::TempDir dir;
    const Picture photo = photo_like();
    // The first half of a valid Adobe RGB profile.
    Bytes cut = adobe_rgb();
    cut.resize(cut.size() / 2);
    // 600 bytes of a fixed arithmetic pattern.
    Bytes garbage(600);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
    struct Case {
        const char* name;
        Bytes profile;
    };
    const Case cases[] = {
        {"sRGB v4", srgb(4.3)}, {"sRGB v2", srgb(2.1)}, {"sRGB as embedded", srgb_as_embedded()},
        {"garbage", garbage},   {"cut short", cut},     {"a grey profile on colors", linear_grey()},
    };
    for (const char* ext : {".jpg", ".png"}) {
        // Each format has its own profile-free reference, and profiled files are compared only
        // with the reference of the same format.
        const std::string plain_path = dir / (std::string("plain") + ext);
        write_with_profile(photo, plain_path, {});
        const auto plain = decode_image_file(plain_path);
        ASSERT_TRUE(plain) << plain.error();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + ext);
            const std::string path = dir / (std::to_string(i) + ext);
            // PNG profiles go in through add_iccp, which writes the chunk as given; JPEG takes the
            // profile through write_with_profile.
            if (std::string_view(ext) == ".png") {
                write_with_profile(photo, path, {});
                add_iccp(path, cases[i].profile);
            } else {
                write_with_profile(photo, path, cases[i].profile);
            }
            const auto decoded = decode_image_file(path);
            ASSERT_TRUE(decoded) << decoded.error();
            // Every byte must match the reference decoded without a profile.
            EXPECT_TRUE(decoded->rgba == plain->rgba);
        }
    }
}

TEST(ColorProfile, SrgbIsNothingToDoAndWideGamutIsSomething) {
    // A null transform means there is nothing to convert. That holds for no profile, an sRGB
    // profile, and a profile whose colour kind does not match, such as Adobe RGB for grey. Adobe
    // RGB on colour and linear grey on grey give a transform.
    EXPECT_EQ(color_transform_to_srgb({}, ProfileColors::rgb), nullptr);
    EXPECT_EQ(color_transform_to_srgb(srgb_as_embedded(), ProfileColors::rgb), nullptr);
    EXPECT_NE(color_transform_to_srgb(adobe_rgb(), ProfileColors::rgb), nullptr);
    EXPECT_EQ(color_transform_to_srgb(adobe_rgb(), ProfileColors::grey), nullptr);
    EXPECT_NE(color_transform_to_srgb(linear_grey(), ProfileColors::grey), nullptr);
}

}  // namespace
}  // namespace tess
