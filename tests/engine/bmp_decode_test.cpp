/*
 * Checks the BMP decoder against files built in memory by the shared BmpLayout writer and saved
 * into one temporary directory, which the fixture creates before the suite's first test and
 * releases after its last. Most checks decode through decode_image_file and compare every RGBA
 * pixel. The strip test uses decode_image_file_rows to watch rows arrive, and the damage test
 * opens the file itself and calls decode_bmp_rows. Each test reuses one file name, so each save
 * replaces the file the previous case decoded. Error cases compare the full message text, path
 * included.
 */
#include "engine/bmp_decode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "../common/bmp_writer.hpp"
#include "../common/temp_dir.hpp"
#include "engine/image_io.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing_support::BmpLayout;
using Rgba8 = std::array<std::uint8_t, 4>;
using PixelFn = std::function<Rgba8(std::uint32_t x, std::uint32_t y)>;

// Gives palette entry i a fixed colour that expected pixels can recompute from the index alone.
// Each channel wraps through the uint8_t cast, so i = 3 gives (53, 216, 111) and larger i stay in
// range.
std::array<std::uint8_t, 3> palette_color(std::uint32_t i) {
    return {static_cast<std::uint8_t>(i * 16 + 5), static_cast<std::uint8_t>(255 - i * 13),
            static_cast<std::uint8_t>(i * 37)};
}
// Entry i equals palette_color(i), so a file's palette and the expected colours agree by
// construction.
std::vector<std::array<std::uint8_t, 3>> palette(std::uint32_t n) {
    std::vector<std::array<std::uint8_t, 3>> p;
    for (std::uint32_t i = 0; i < n; ++i) p.push_back(palette_color(i));
    return p;
}
// Palette pixels are expected to decode fully opaque.
Rgba8 opaque(std::array<std::uint8_t, 3> c) {
    return {c[0], c[1], c[2], 255};
}

class BmpDecode : public ::testing::Test {
  protected:
    // save depends on dir_, so it is set here once for all tests. temp_ keeps the directory alive
    // until TearDownTestSuite resets it.
    static void SetUpTestSuite() {
        temp_ = std::make_unique<testing_support::TempDir>();
        dir_ = temp_->path;
    }
    static void TearDownTestSuite() { temp_.reset(); }
    // The ofstream is a temporary destroyed at the end of the statement, so the bytes are flushed
    // and the file is closed before the path is returned and decoded.
    static std::string save(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // Size checks come first, so pixel() is never asked for a position outside the decoded
    // picture. An ASSERT failure returns from this helper only, which ends the comparison at the
    // first wrong pixel and puts its coordinates in the message.
    static void expect_pixels(const std::string& path, std::uint32_t w, std::uint32_t h,
                              const PixelFn& expected) {
        const auto decoded = decode_image_file(path);
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->width, w);
        ASSERT_EQ(decoded->height, h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                // Reads four bytes per pixel in R, G, B, A order, the order the expected Rgba8
                // uses.
                const std::uint8_t* px = decoded->pixel(x, y);
                ASSERT_EQ((Rgba8{px[0], px[1], px[2], px[3]}), expected(x, y))
                    << "pixel " << x << "," << y;
            }
    }
    static std::unique_ptr<testing_support::TempDir> temp_;
    static fs::path dir_;
};
std::unique_ptr<testing_support::TempDir> BmpDecode::temp_;
fs::path BmpDecode::dir_;

// Each header, depth and compression, with pixels whose decoded values are known.
// Fields narrower than 8 bits repeat their bits (5 bits: 16 -> 132, 31 -> 255; 6
// bits: 32 -> 130; 4 bits: 8 -> 136), as ImageMagick gives them for 5-5-5 and
// 5-6-5; a 1-bit alpha is 0 or 255.
TEST_F(BmpDecode, EveryLayoutGivesItsPixels) {
    constexpr std::uint32_t W = 13, H = 5;  // odd widths need row padding
    // Expected colour of pixel (x, y). With W = 13 and H = 5 the largest products, 12 x 19 = 228
    // and 4 x 50 = 200, stay below 256.
    const auto rgb24 = [](std::uint32_t x, std::uint32_t y) {
        return Rgba8{static_cast<std::uint8_t>(x * 19), static_cast<std::uint8_t>(y * 50),
                     static_cast<std::uint8_t>((x + y) * 7), 255};
    };
    // The same colour packed as 0xRRGGBB, the value stored for each pixel in the 24-bit cases.
    const auto word24 = [&](std::uint32_t x, std::uint32_t y) {
        const Rgba8 c = rgb24(x, y);
        return std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
    };
    // Stored palette index (x + 2y) mod n, so neighbouring rows start at different indices; n = 9
    // at (4, 3) gives 10 mod 9 = 1.
    const auto index = [](std::uint32_t n) {
        return [n](std::uint32_t x, std::uint32_t y) { return (x + 2 * y) % n; };
    };
    // Indices at or beyond colors decode as entry 0; with n = 9 and 7 colours, stored indices 7
    // and 8 both read as palette_color(0).
    const auto indexed = [](std::uint32_t n, std::uint32_t colors) {
        return [n, colors](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t i = (x + 2 * y) % n;
            return opaque(palette_color(i < colors ? i : 0));
        };
    };
    // Three levels per channel, chosen by x, y and x + y.
    const auto level = [](std::uint32_t k, std::array<std::uint32_t, 3> values) {
        return values[k % 3];
    };
    // Raw channel values at the minimum, middle and maximum of each field width.
    const std::array<std::uint32_t, 3> v5{0, 16, 31}, v6{0, 32, 63}, v4{0, 8, 15},
        v10{0, 512, 1023}, v8{0, 200, 255};
    // Decoded 8-bit values for the raw levels above. For 10-bit fields the top eight bits are
    // kept, so 512 gives 128 and 1023 gives 255.
    const std::array<std::uint32_t, 3> e5{0, 132, 255}, e6{0, 130, 255}, e4{0, 136, 255},
        e10{0, 128, 255};
    // Expected picture for the word() layouts: red follows x, green y and blue x + y through
    // level, with a fixed alpha.
    const auto levels = [&](std::array<std::uint32_t, 3> r, std::array<std::uint32_t, 3> g,
                            std::array<std::uint32_t, 3> b, std::uint32_t alpha) {
        return [=](std::uint32_t x, std::uint32_t y) {
            return Rgba8{
                static_cast<std::uint8_t>(level(x, r)), static_cast<std::uint8_t>(level(y, g)),
                static_cast<std::uint8_t>(level(x + y, b)), static_cast<std::uint8_t>(alpha)};
        };
    };
    // Builds the stored word: red shifted by rs, green by gs, blue unshifted, and extra ORed in on
    // odd x only. For 5-5-5 at x = 1, y = 0 this is 16 << 10 | 0 | 16 | 0x8000 = 0xC010.
    const auto word = [&](std::array<std::uint32_t, 3> r, int rs, std::array<std::uint32_t, 3> g,
                          int gs, std::array<std::uint32_t, 3> b, std::uint32_t extra) {
        return [=](std::uint32_t x, std::uint32_t y) {
            return level(x, r) << rs | level(y, g) << gs | level(x + y, b) | extra * (x % 2);
        };
    };
    // Same colours as levels(), but alpha alternates with x to match the extra bits that word()
    // sets on odd columns.
    const auto alpha_by_x = [&](std::array<std::uint32_t, 3> r, std::array<std::uint32_t, 3> g,
                                std::array<std::uint32_t, 3> b, std::uint8_t odd_alpha,
                                std::uint8_t even_alpha) {
        return [=](std::uint32_t x, std::uint32_t y) {
            return Rgba8{
                static_cast<std::uint8_t>(level(x, r)), static_cast<std::uint8_t>(level(y, g)),
                static_cast<std::uint8_t>(level(x + y, b)), x % 2 ? odd_alpha : even_alpha};
        };
    };

    // stored gives each pixel's value before stored_rows packs it into rows; expected gives the
    // RGBA the decoder must produce.
    struct Case {
        const char* name;
        BmpLayout layout;
        std::function<std::uint32_t(std::uint32_t, std::uint32_t)> stored;
        PixelFn expected;
    };
    // A W x H layout with the given header size, bits per pixel and compression; cases then change
    // only what differs.
    const auto layout = [&](std::uint32_t info, std::uint16_t bits, std::uint32_t compression) {
        BmpLayout s;
        s.width = W, s.height = H, s.info_size = info, s.bits = bits, s.compression = compression;
        return s;
    };
    // Takes the layout by value and returns the changed copy, so a case can set extra fields
    // inside the initializer.
    const auto with = [](BmpLayout s, auto change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"24 bits, bottom-up", layout(40, 24, 0), word24, rgb24},
        {"24 bits, top-down", with(layout(40, 24, 0), [](BmpLayout& s) { s.top_down = true; }),
         word24, rgb24},
        {"24 bits, core header", layout(12, 24, 0), word24, rgb24},
        {"8 bits, core header",
         with(layout(12, 8, 0), [](BmpLayout& s) { s.palette = palette(256); }), index(11),
         indexed(11, 11)},
        {"8 bits, 7 colors: an index past them reads as the first",
         with(layout(40, 8, 0),
              [](BmpLayout& s) {
                  // Seven palette entries, while index(9) stores indices up to 8.
                  s.palette = palette(7);
                  s.colors_used = 7;
              }),
         index(9), indexed(9, 7)},
        {"4 bits", with(layout(40, 4, 0), [](BmpLayout& s) { s.palette = palette(16); }), index(16),
         indexed(16, 16)},
        {"4 bits, core header",
         with(layout(12, 4, 0), [](BmpLayout& s) { s.palette = palette(16); }), index(16),
         indexed(16, 16)},
        {"1 bit", with(layout(40, 1, 0), [](BmpLayout& s) { s.palette = palette(2); }), index(2),
         indexed(2, 2)},
        {"16 bits 5-5-5, the top bit unused", layout(40, 16, 0), word(v5, 10, v5, 5, v5, 0x8000),
         levels(e5, e5, e5, 255)},
        {"16 bits 5-6-5 bit fields after the header",
         with(layout(40, 16, 3),
              [](BmpLayout& s) {
                  // Red in the top 5 bits, green in the middle 6 and blue in the low 5, matching
                  // the shifts 11 and 5 given to word().
                  s.masks = {0xF800, 0x07E0, 0x001F, 0};
              }),
         word(v5, 11, v6, 5, v5, 0), levels(e5, e6, e5, 255)},
        {"32 bits: the fourth byte is no alpha without a mask", layout(40, 32, 0),
         word(v8, 16, v8, 8, v8, 0x4D000000), levels(v8, v8, v8, 255)},
        {"32 bits with an alpha mask, V5 header",
         with(layout(124, 32, 3),
              [](BmpLayout& s) {
                  // 0x4D lands in the alpha byte on odd x only, so alpha reads 0x4D there and 0 on
                  // even x.
                  s.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
              }),
         word(v8, 16, v8, 8, v8, 0x4D000000), alpha_by_x(v8, v8, v8, 0x4D, 0)},
        {"32 bits, alpha bit fields after the header",
         with(layout(40, 32, 6),
              [](BmpLayout& s) {
                  s.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
              }),
         word(v8, 16, v8, 8, v8, 0x4D000000), alpha_by_x(v8, v8, v8, 0x4D, 0)},
        {"32 bits BI_RGB, V4 header with an alpha mask: still no alpha",
         with(layout(108, 32, 0),
              [](BmpLayout& s) {
                  // Compression is 0 here, so the alpha mask in the header is not applied and
                  // every pixel decodes opaque despite the 0x4D byte.
                  s.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
              }),
         word(v8, 16, v8, 8, v8, 0x4D000000), levels(v8, v8, v8, 255)},
        {"16 bits 1-5-5-5, V3 header",
         with(layout(56, 16, 3),
              [](BmpLayout& s) {
                  // The 0x8000 extra is the one-bit alpha field, so odd x decode with alpha 255
                  // and even x with 0.
                  s.masks = {0x7C00, 0x03E0, 0x001F, 0x8000};
              }),
         word(v5, 10, v5, 5, v5, 0x8000), alpha_by_x(e5, e5, e5, 255, 0)},
        {"16 bits 4-4-4-4, V4 header",
         with(layout(108, 16, 3),
              [](BmpLayout& s) {
                  // The 0x8000 extra puts 8 in the 4-bit alpha field, decoded as 136 on odd x;
                  // even x have alpha 0.
                  s.masks = {0x0F00, 0x00F0, 0x000F, 0xF000};
              }),
         word(v4, 8, v4, 4, v4, 0x8000), alpha_by_x(e4, e4, e4, 136, 0)},
        {"32 bits 10-10-10, V2 header has no alpha",
         with(layout(52, 32, 3),
              [](BmpLayout& s) {
                  // The extra 0xC0000000 lies outside all three colour masks and the alpha mask is
                  // 0, so it is ignored and alpha stays 255.
                  s.masks = {0x3FF00000, 0xFFC00, 0x3FF, 0};
              }),
         word(v10, 20, v10, 10, v10, 0xC0000000), levels(e10, e10, e10, 255)},
    };
    // SCOPED_TRACE adds the case name to any failure inside expect_pixels, which matters because
    // all cases share one file name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = save(
            "layout.bmp",
            testing_support::bmp_file(c.layout, testing_support::stored_rows(c.layout, c.stored)));
        expect_pixels(path, W, H, c.expected);
    }
}

// Each case writes its run-length stream directly as the pixel data and lists the expected palette
// index of every pixel, top row first.
TEST_F(BmpDecode, RunLengthStreams) {
    const auto pal = palette(8);
    const auto color = [&](std::uint32_t i) { return opaque(pal[i]); };
    struct Case {
        const char* name;
        std::uint32_t compression, w, h;
        bool top_down;
        std::vector<std::uint8_t> stream;
        std::vector<std::vector<std::uint32_t>> rows;  // indices, top row first
    };
    // Tracing the first case from the bottom row up: 2,1 gives 1 1. Then 0,3 is an absolute run of
    // 5 6 7, followed by a pad byte 0 to keep it even. Next, 2,3 finds the row full and is
    // clipped, and 0,0 ends the row. The code 0,2,3,1 moves 3 right and 1 up to the top row, where
    // 2,4 fills x = 3 and 4 with index 4. Finally 0,1 ends the picture. Pixels never written read
    // as index 0.
    const Case cases[] = {
        {"RLE8: runs, an odd absolute run with its pad byte, the row end clipped, a delta",
         1,
         5,
         3,
         false,
         {2, 1, 0, 3, 5, 6, 7, 0, 2, 3, 0, 0, 0, 2, 3, 1, 2, 4, 0, 1},
         {{0, 0, 0, 4, 4}, {0, 0, 0, 0, 0}, {1, 1, 5, 6, 7}}},
        {"RLE4: alternating runs and an absolute run of nibbles",
         2,
         5,
         2,
         false,
         {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 2, 0x67, 0, 1},
         {{3, 4, 5, 6, 7}, {1, 2, 1, 2, 1}}},
        {"RLE8 top-down, no end-of-picture code after the last row",
         1,
         4,
         2,
         true,
         {4, 1, 0, 0, 4, 2, 0, 0},
         {{1, 1, 1, 1}, {2, 2, 2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpLayout s;
        s.width = c.w, s.height = c.h, s.top_down = c.top_down;
        // Compression 1 is RLE8 and 2 is RLE4, each tied to its bit depth.
        s.bits = c.compression == 1 ? 8 : 4;
        s.compression = c.compression;
        s.palette = pal;
        s.colors_used = 8;
        // The stream takes the place of stored rows, so bmp_file receives it as given.
        const std::string path = save("rle.bmp", testing_support::bmp_file(s, c.stream));
        expect_pixels(path, c.w, c.h,
                      [&](std::uint32_t x, std::uint32_t y) { return color(c.rows[y][x]); });
    }
}

TEST_F(BmpDecode, LargePicturesComeInStripsTopToBottom) {
    // More than one read of stored rows, bottom-up and top-down alike.
    constexpr std::uint32_t W = 700, H = 600;
    // Each stored pixel's green is its row number mod 256, and pixel 5's red is 5 x 7 = 35, so the
    // callback can check both the order and the content of every row as it arrives.
    const auto value = [](std::uint32_t x, std::uint32_t y) { return (x * 7) << 16 | y << 8 | 9; };
    for (const bool top_down : {false, true}) {
        BmpLayout s;
        s.width = W, s.height = H, s.top_down = top_down;
        const std::string path =
            save("large.bmp", testing_support::bmp_file(s, testing_support::stored_rows(s, value)));
        std::uint32_t rows = 0, strips = 0;
        bool in_order = true;
        // The callback receives count rows starting at data, each stride bytes apart. rows keeps
        // counting across calls, so each row's green byte must equal its top-down row number.
        const auto done = decode_image_file_rows(
            path, nullptr, [&](const std::uint8_t* data, std::uint32_t count, std::size_t stride) {
                ++strips;
                for (std::uint32_t i = 0; i < count; ++i, ++rows) {
                    const std::uint8_t* px = data + i * stride;
                    // px[1] is the green of the first pixel; px[4 * 5] is the red of pixel 5 at
                    // four bytes per pixel.
                    in_order = in_order && px[1] == static_cast<std::uint8_t>(rows) &&
                               px[4 * 5] == static_cast<std::uint8_t>(35);
                }
            });
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(rows, H);
        // More than one strip shows the picture was not delivered in a single call.
        EXPECT_GT(strips, 1u);
        EXPECT_TRUE(in_order) << (top_down ? "top-down" : "bottom-up");
    }
}

// Starts from valid 13 x 5 files at 24 and 8 bits and damages them by cutting or by patching BMP
// header fields. The fields are the pixel data offset at byte 10, header size at 14, width at 18,
// height at 22, planes at 26, bits per pixel at 28 and compression at 30.
TEST_F(BmpDecode, BadFilesGiveClearTexts) {
    BmpLayout s24;
    s24.width = 13, s24.height = 5;
    const auto good24 = testing_support::bmp_file(
        s24, testing_support::stored_rows(s24, [](auto x, auto y) { return x * 1000 + y; }));
    BmpLayout s8 = s24;
    s8.bits = 8, s8.palette = palette(256);
    const auto good8 = testing_support::bmp_file(
        s8, testing_support::stored_rows(s8, [](auto x, auto) { return x; }));
    BmpLayout rle = s8;
    rle.compression = 1;
    // Keeps only the first size bytes.
    const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Writes v little-endian into width bytes at offset at, the byte order of BMP header fields.
    const auto patched = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint32_t v,
                            int width) {
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return bytes;
    };
    const std::vector<std::uint8_t> png_start = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;  // after the quoted path
    };
    // A 13-pixel row at 24 bits is 39 bytes, padded to 40. Cutting 41 bytes removes the last
    // stored row and one byte more, which is truncation. Cutting only 1 byte, checked after the
    // loop, loses just padding and still decodes. 40000 x 40000 is 1.6 billion pixels, above the
    // 134217728 limit, so it is reported as too large rather than as truncated.
    const Case cases[] = {
        {"PNG content", png_start, " is not a BMP file"},
        {"one byte", {'B'}, " is not a BMP file"},
        {"header cut short", cut(good24, 30), " is a truncated BMP file"},
        {"palette cut short", cut(good8, 14 + 40 + 100), " is a truncated BMP file"},
        {"pixels cut short", cut(good24, good24.size() - 41), " is a truncated BMP file"},
        {"run-length stream without its end", testing_support::bmp_file(rle, {13, 1, 0, 0, 13, 2}),
         " is a truncated BMP file"},
        {"width 0", patched(good24, 18, 0, 4), " is a damaged BMP file (width 0)"},
        {"height 0", patched(good24, 22, 0, 4), " is a damaged BMP file (height 0)"},
        {"two planes", patched(good24, 26, 2, 2), " is a damaged BMP file (2 planes)"},
        {"pixel data inside the header", patched(good24, 10, 20, 4),
         " is a damaged BMP file (pixel data at byte 20, inside the header)"},
        {"OS/2 2.x header", patched(good24, 14, 64, 4),
         " is a BMP file of a kind that is not supported (header of 64 bytes)"},
        {"2 bits per pixel", patched(good24, 28, 2, 2),
         " is a BMP file of a kind that is not supported (2 bits per pixel)"},
        {"JPEG inside", patched(good24, 30, 4, 4),
         " is a BMP file of a kind that is not supported (compression 4 at 24 bits per pixel)"},
        {"a size of 40000 x 40000 with no pixels",
         patched(patched(good24, 18, 40000, 4), 22, 40000, 4),
         ": Picture too large: 40000 x 40000 pixels (at most 134217728)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = save("bad.bmp", c.bytes);
        const auto decoded = decode_image_file(path);
        ASSERT_FALSE(decoded);
        const std::string expected =
            c.error.front() == ':' ? c.error.substr(2) : "\"" + path + "\"" + c.error;
        EXPECT_EQ(decoded.error(), expected);
    }
    // Only the last stored row's padding missing: still whole.
    EXPECT_TRUE(decode_image_file(save("short_pad.bmp", cut(good24, good24.size() - 1))));
}

TEST_F(BmpDecode, DamagedBytesNeverReadOutsideTheFile) {
    // Random damage to small files of each kind: every result is an error or a
    // picture of the size its header gives, row by row (the sanitizer build
    // checks every access).
    std::vector<std::vector<std::uint8_t>> files;
    // Pairs of bits per pixel and compression; compressions 1 and 2 are the run-length kinds, and
    // 3 and 6 use the masks below.
    for (const auto& [bits, compression] :
         {std::pair{24, 0}, {8, 0}, {8, 1}, {4, 2}, {16, 3}, {32, 6}, {1, 0}}) {
        BmpLayout s;
        s.width = 6, s.height = 4, s.bits = static_cast<std::uint16_t>(bits);
        s.compression = static_cast<std::uint32_t>(compression);
        // 1u << bits entries give every index a colour: 256, 16 or 2.
        if (bits <= 8) s.palette = palette(1u << bits);
        // The same 5-6-5 masks go into every layout, the 32-bit one included.
        s.masks = {0xF800, 0x07E0, 0x001F, 0};
        // Both run-length kinds share one byte stream.
        if (compression == 1 || compression == 2) {
            files.push_back(testing_support::bmp_file(
                s, {3, 1, 0, 3, 1, 2, 3, 0, 0, 2, 1, 1, 4, 5, 0, 0, 0, 1}));
        } else {
            files.push_back(testing_support::bmp_file(
                s, testing_support::stored_rows(
                       s, [](auto x, auto y) { return x * 0x1357 + y * 0x2468; })));
        }
    }
    // A fixed seed makes every run damage the same bytes, so a failing round number can be
    // replayed.
    std::mt19937 random(7);
    const std::string path = (dir_ / "damaged.bmp").string();
    // Rounds cycle through the seven files, giving each about 428 rounds.
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = files[round % files.size()];
        // One to four bytes change per round.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            // Mostly the headers, where a wrong value does the most harm.
            const std::size_t at = random() % 2 ? random() % 60 : random() % bytes.size();
            bytes[at] = static_cast<std::uint8_t>(random());
        }
        // About one round in five also cuts the file to a random shorter length, possibly zero
        // bytes.
        if (random() % 5 == 0) bytes.resize(random() % bytes.size());
        save("damaged.bmp", bytes);
        // decode_bmp_rows takes an open descriptor, so the file is opened here and closed after
        // the call whatever the result.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::uint32_t width = 0, height = 0, rows = 0;
        bool strides_right = true;
        const auto done = decode_bmp_rows(
            fd, path, 1u << 16,
            [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
                // Records the size from the header; the stride and row-count checks compare
                // against it.
                width = w, height = h;
                return std::nullopt;
            },
            [&](const std::uint8_t*, std::uint32_t count, std::size_t stride) {
                rows += count;
                // Every row must be four bytes per pixel of the reported width.
                strides_right = strides_right && stride == std::size_t{width} * 4;
            });
        ::close(fd);
        // A success must have delivered exactly the header's number of rows; a failure must at
        // least carry a message.
        if (done) {
            ASSERT_EQ(rows, height) << "round " << round;
            ASSERT_TRUE(strides_right) << "round " << round;
        } else {
            ASSERT_FALSE(done.error().empty());
        }
    }
}

}  // namespace
}  // namespace tess
