/*
 * Tests decoding of picture files and buffers into 8-bit RGBA, PNG encoding and Base64 encoding,
 * using libvips both to write the input files and as the reference for expected pixels. Each test
 * writes its inputs into one temporary directory shared by the whole suite. write_samples saves
 * raw samples in the format the file extension names, write_picture feeds it the first bands of
 * each RGBA pixel, and test_picture supplies a small patterned picture. The decoded pixels, sizes
 * and error texts are then compared with what was written or with what the library itself decodes.
 */
#include "engine/image_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "../common/jpeg_writer.hpp"
#include "../common/picture_headers.hpp"
#include "../common/pictures.hpp"
#include "../common/temp_dir.hpp"
#include "engine/base64.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Writes raw samples with the library's own savers: the format follows the
// extension, BMP goes through ImageMagick.
void write_samples(const void* data, std::size_t size, int w, int h, int bands,
                   VipsBandFormat format, VipsInterpretation interpretation, const fs::path& path) {
    // VIPS_INIT runs on every write. The ASSERT macros here end only this helper, not the test
    // that calls it.
    ASSERT_EQ(VIPS_INIT("tessaline-tests"), 0);
    // The vips image reads the caller's buffer in place, so data must stay valid until the save
    // below has finished.
    VipsImage* raw = vips_image_new_from_memory(data, size, w, h, bands, format);
    ASSERT_NE(raw, nullptr);
    VipsImage* image = nullptr;
    // Setting the interpretation tells the savers how to read the bands: one band of B_W is saved
    // as grey, and RGB16 as 16-bit colour.
    ASSERT_EQ(vips_copy(raw, &image, "interpretation", interpretation, nullptr), 0);
    g_object_unref(raw);
    const std::string ext = path.extension().string();
    int rc;
    if (ext == ".bmp") {
        // BMP is written through the ImageMagick saver with an explicit format, because the
        // extension alone does not select it.
        rc = vips_magicksave(image, path.c_str(), "format", "bmp", nullptr);
    } else if (ext == ".webp") {
        // Lossless WebP lets the tests compare pixels with a tolerance of 0.
        rc = vips_webpsave(image, path.c_str(), "lossless", TRUE, nullptr);
    } else if (ext == ".jpg") {
        // JPEG at quality 95 still changes pixels, which is why the JPEG cases allow a tolerance.
        rc = vips_jpegsave(image, path.c_str(), "Q", 95, nullptr);
    } else if (ext == ".png" && format == VIPS_FORMAT_USHORT) {
        // 16-bit samples need an explicit bit depth of 16; otherwise the PNG saver could store
        // them in fewer bits.
        rc = vips_pngsave(image, path.c_str(), "bitdepth", 16, nullptr);
    } else {
        // Any other extension, for example .png with 8-bit samples or .gif, is left to the
        // library's choice of saver by suffix.
        rc = vips_image_write_to_file(image, path.c_str(), nullptr);
    }
    g_object_unref(image);
    ASSERT_EQ(rc, 0) << vips_error_buffer();
}

// Keeps the first `bands` bytes of every RGBA pixel. With 3 bands alpha is dropped, so a 40 x 30
// picture gives 3600 samples instead of 4800.
void write_picture(const Picture& p, const fs::path& path, int bands = 4) {
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
        samples.insert(samples.end(), &p.rgba[i], &p.rgba[i] + bands);
    write_samples(samples.data(), samples.size(), static_cast<int>(p.width),
                  static_cast<int>(p.height), bands, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB,
                  path);
}

// Few colours (so GIF keeps them), every alpha opaque unless asked.
Picture test_picture(std::uint32_t w, std::uint32_t h, bool with_alpha) {
    // One colour is half transparent (alpha 200) and one is fully clear with colour beneath it.
    // The decode test uses that clear pixel to tell WebP apart from the other formats.
    const std::uint8_t colors[4][4] = {
        {255, 0, 0, 255}, {0, 128, 255, 200}, {20, 20, 20, 0}, {250, 240, 10, 255}};
    Picture p(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Colour index is (x / 5 + y / 3) % 4. For example, x = 12 and y = 7 give (2 + 2) % 4
            // = 0, which is red.
            const std::uint8_t* c = colors[(x / 5 + y / 3) % 4];
            std::uint8_t* px = p.pixel(x, y);
            std::copy_n(c, 4, px);
            // In the opaque picture the clear entry becomes opaque dark grey, so formats without
            // alpha can reproduce every pixel.
            if (!with_alpha) px[3] = 255;
        }
    return p;
}

// A file that cannot be opened yields an empty vector, because the iterators start at end of
// stream.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes only the first `length` bytes, which is how the tests make truncated copies. `length`
// must not exceed bytes.size().
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes, std::size_t length) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
}

// The directory is created once per suite and released when temp_ is reset. File names therefore
// have to be distinct across all tests of the suite.
class ImageIo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = std::make_unique<testing_support::TempDir>();
        dir_ = temp_->path;
    }
    static void TearDownTestSuite() { temp_.reset(); }
    static fs::path path(const std::string& name) { return dir_ / name; }
    static std::unique_ptr<testing_support::TempDir> temp_;
    static fs::path dir_;
};
std::unique_ptr<testing_support::TempDir> ImageIo::temp_;
fs::path ImageIo::dir_;

TEST_F(ImageIo, EveryFormatDecodesToRgba) {
    const Picture rgba = test_picture(40, 30, true);
    const Picture opaque = test_picture(40, 30, false);
    struct Case {
        const char* name;
        const Picture& written;
        int bands;
        int tolerance;
        bool keeps_color_under_clear;  // lossless WebP drops it
    };
    // Mixed-case extensions (f.PNG, g.JpEg) check that the decoder does not depend on case.
    // Three-band cases must decode with alpha 255, and JPEG is allowed to differ by up to 40 per
    // colour byte.
    const Case cases[] = {
        {"a.png", rgba, 4, 0, true},     {"b.webp", rgba, 4, 0, false},
        {"c.gif", opaque, 4, 0, true},   {"d.bmp", opaque, 3, 0, true},
        {"e.jpg", opaque, 3, 40, true},  {"f.PNG", rgba, 4, 0, true},
        {"g.JpEg", opaque, 3, 40, true}, {"h.png", opaque, 3, 0, true},
    };
    for (const Case& c : cases) {
        const fs::path file = path(c.name);
        // The savers pick the format from a lower-case extension.
        fs::path lower = file;
        // The file is written under a lower-case name and ".jpeg" is mapped to ".jpg", because
        // write_samples compares extensions literally. For example, g.JpEg is written as g.jpg and
        // then renamed.
        std::string ext = file.extension().string();
        for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (ext == ".jpeg") ext = ".jpg";
        lower.replace_extension(ext);
        write_picture(c.written, lower, c.bands);
        // The rename restores the case-mixed name, so the decoder sees the extension as listed in
        // the case.
        if (lower != file) fs::rename(lower, file);

        const auto decoded = decode_image_file(file.string());
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        ASSERT_EQ(decoded->width, 40u);
        ASSERT_EQ(decoded->height, 30u);
        ASSERT_EQ(decoded->rgba.size(), 40u * 30u * 4u);
        for (std::size_t i = 0; i < decoded->rgba.size(); ++i) {
            // i | 3 is the index of the alpha byte of the pixel that byte i belongs to; for
            // example, 9 | 3 = 11. Only the colour bytes of fully clear pixels are skipped, and
            // only for WebP.
            if (!c.keeps_color_under_clear && c.written.rgba[i | 3] == 0 && i % 4 != 3) continue;
            const int diff = std::abs(int{decoded->rgba[i]} - int{c.written.rgba[i]});
            // Alpha must match exactly in every format. Colour bytes must be within the case's
            // tolerance.
            ASSERT_LE(diff, (i % 4 == 3) ? 0 : c.tolerance) << c.name << " byte " << i;
        }
    }
}

TEST_F(ImageIo, GreyAndDeepPicturesBecomeEightBitRgba) {
    const int w = 6, h = 2;
    std::vector<std::uint8_t> grey(w * h), grey_alpha(w * h * 2);
    std::vector<std::uint16_t> rgb16(w * h * 3), rgba16(w * h * 4), grey16(w * h);
    for (int i = 0; i < w * h; ++i) {
        // Values run from 0 to 220 in steps of 20 (i goes up to 11), so v + 2 and 255 - v stay
        // inside one byte.
        const auto v = static_cast<std::uint8_t>(i * 20);
        grey[i] = v;
        grey_alpha[2 * i] = v, grey_alpha[2 * i + 1] = static_cast<std::uint8_t>(255 - v);
        // Multiplying by 257 spreads an 8-bit value over 16 bits, so reducing it back to 8 bits
        // returns v. For example, 20 * 257 = 5140, and 5140 / 256 = 20.07.
        grey16[i] = static_cast<std::uint16_t>(v * 257);
        // Channel c holds v + c, which the case table expresses as a colour step of 1.
        for (int c = 0; c < 3; ++c) rgb16[3 * i + c] = static_cast<std::uint16_t>((v + c) * 257);
        for (int c = 0; c < 3; ++c) rgba16[4 * i + c] = static_cast<std::uint16_t>((v + c) * 257);
        // Alpha falls as the grey rises, so a swap of colour and alpha bytes would show.
        rgba16[4 * i + 3] = static_cast<std::uint16_t>((255 - v) * 257);
    }
    write_samples(grey.data(), grey.size(), w, h, 1, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W,
                  path("grey.png"));
    write_samples(grey_alpha.data(), grey_alpha.size(), w, h, 2, VIPS_FORMAT_UCHAR,
                  VIPS_INTERPRETATION_B_W, path("grey_alpha.png"));
    // The size argument is in bytes, hence twice the element count for 16-bit samples.
    write_samples(grey16.data(), grey16.size() * 2, w, h, 1, VIPS_FORMAT_USHORT,
                  VIPS_INTERPRETATION_GREY16, path("grey16.png"));
    write_samples(rgb16.data(), rgb16.size() * 2, w, h, 3, VIPS_FORMAT_USHORT,
                  VIPS_INTERPRETATION_RGB16, path("rgb16.png"));
    write_samples(rgba16.data(), rgba16.size() * 2, w, h, 4, VIPS_FORMAT_USHORT,
                  VIPS_INTERPRETATION_RGB16, path("rgba16.png"));
    // A grey JPEG is decoded within a tolerance of 3 rather than exactly.
    write_samples(grey.data(), grey.size(), w, h, 1, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W,
                  path("grey.jpg"));

    struct Case {
        const char* name;
        int color_step;  // channel c holds v + c * colour_step
        bool alpha;
        int tolerance;
    };
    const Case cases[] = {{"grey.png", 0, false, 0},   {"grey_alpha.png", 0, true, 0},
                          {"grey16.png", 0, false, 0}, {"rgb16.png", 1, false, 0},
                          {"rgba16.png", 1, true, 0},  {"grey.jpg", 0, false, 3}};
    for (const Case& c : cases) {
        const auto p = decode_image_file(path(c.name).string());
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        ASSERT_EQ(p->rgba.size(), std::size_t{w * h * 4}) << c.name;
        for (int i = 0; i < w * h; ++i) {
            const int v = i * 20;
            for (int ch = 0; ch < 3; ++ch) {
                // With a colour step of 0, the one grey channel must appear in all three colour
                // bytes.
                EXPECT_NEAR(p->rgba[4 * i + ch], v + ch * c.color_step, c.tolerance)
                    << c.name << " pixel " << i;
            }
            // Pictures without alpha must come out fully opaque.
            EXPECT_EQ(p->rgba[4 * i + 3], c.alpha ? 255 - v : 255) << c.name << " pixel " << i;
        }
    }
}

TEST_F(ImageIo, BadFilesGiveTheLibraryMessageAndTheNextDecodeWorks) {
    const Picture good = test_picture(64, 48, false);
    for (const char* ext : {".png", ".jpg", ".webp", ".gif", ".bmp"}) {
        // BMP is written with three bands, matching the opaque BMP case of the decode test.
        write_picture(good, path(std::string("good") + ext), std::string(ext) == ".bmp" ? 3 : 4);
    }
    // Truncations made from the good files: half of each, and the first 30 bytes.
    for (const char* ext : {".png", ".jpg", ".webp", ".gif", ".bmp"}) {
        const auto bytes = read_file(path(std::string("good") + ext));
        // Half of each good file cuts into its pixel data. The first 30 bytes hold little more
        // than the header.
        write_file(path(std::string("half") + ext), bytes, bytes.size() / 2);
        write_file(path(std::string("head") + ext), bytes, 30);
    }
    // Content that does not match its extension.
    fs::copy_file(path("good.png"), path("png_as.jpg"));
    fs::copy_file(path("good.jpg"), path("jpg_as.png"));
    fs::copy_file(path("good.png"), path("png_as.bmp"));
    fs::copy_file(path("good.png"), path("png_as.gif"));
    fs::copy_file(path("good.gif"), path("gif_as.webp"));
    fs::copy_file(path("good.png"), path("png_as.tga"));
    fs::copy_file(path("good.png"), path("no_extension"));
    // An empty file and a directory with a picture extension are two more ways for a path to hold
    // no picture.
    write_file(path("empty.png"), {}, 0);
    fs::create_directories(path("folder.png"));

    struct Case {
        std::string name;
        std::string expected_part;  // "" when any message will do
    };
    // Only some cases pin part of the message. The rest just need a non-empty message without
    // leading or trailing blanks.
    const Case cases[] = {
        {"missing.png", "No such file or directory"},
        {"missing.bmp", "No such file or directory"},
        {"folder.png", "is not a regular file"},
        {"half.png", ""},
        {"half.jpg", ""},
        {"half.webp", "webp: unable to parse image"},
        {"half.gif", "gifload: "},
        {"half.bmp", ""},
        {"head.png", ""},
        {"head.jpg", ""},
        {"head.webp", ""},
        {"head.gif", ""},
        {"head.bmp", ""},
        {"png_as.jpg", "Not a JPEG file"},
        {"jpg_as.png", ""},
        {"png_as.bmp", ""},
        {"png_as.gif", ""},
        {"gif_as.webp", ""},
        {"png_as.tga", "not a supported picture file"},
        {"no_extension", "not a supported picture file"},
        {"empty.png", "is empty"},
    };
    for (const Case& c : cases) {
        const auto bad = decode_image_file(path(c.name).string());
        ASSERT_FALSE(bad) << c.name << " decoded";
        EXPECT_FALSE(bad.error().empty()) << c.name;
        // The message must be trimmed at both ends, whether it comes from the library or from the
        // decoder itself.
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(bad.error().front()))) << c.name;
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(bad.error().back()))) << c.name;
        if (!c.expected_part.empty()) {
            EXPECT_NE(bad.error().find(c.expected_part), std::string::npos)
                << c.name << ": " << bad.error();
        }
        // Nothing of an earlier failure leaks into this message.
        if (c.name != "png_as.jpg") {
            EXPECT_EQ(bad.error().find("Not a JPEG"), std::string::npos)
                << c.name << ": " << bad.error();
        }
        // After every failure a good PNG must decode again to exactly the written pixels. PNG is
        // lossless, so plain equality is expected.
        const auto next = decode_image_file(path("good.png").string());
        ASSERT_TRUE(next) << "after " << c.name << ": " << next.error();
        EXPECT_EQ(next->rgba, good.rgba);
    }
}

TEST_F(ImageIo, AFileCutShortWhileItIsDecodedGivesAnErrorOrThePicture) {
    // Noise, so that every format's file is large and read bit by bit; of 216
    // colours, which GIF keeps.
    std::mt19937 random(7);
    const Picture noise =
        testing_support::make_picture(256, 2048, [&](std::uint32_t, std::uint32_t) {
            // c runs from 0 to 215 and gives six levels of 51 per channel. For example, c = 100
            // gives (4 * 51, 16 % 6 * 51, 2 * 51) = (204, 204, 102).
            const auto c = static_cast<std::uint8_t>(random() % 216);
            return Rgba{static_cast<std::uint8_t>(c % 6 * 51),
                        static_cast<std::uint8_t>(c / 6 % 6 * 51),
                        static_cast<std::uint8_t>(c / 36 * 51), 255};
        });
    struct Case {
        const char* name;
        int bands;
        bool whole_file;  // decoded from a copy: the cut cannot reach it
    };
    // GIF, JPEG and BMP are written with three bands, and WebP and PNG with four.
    const Case cases[] = {
        {"cut.webp", 4, true}, {"cut.gif", 3, true},  {"cut.png", 4, false},
        {"cut.jpg", 3, false}, {"cut.bmp", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = path(c.name);
        write_picture(noise, file, c.bands);
        // The uncut decode is the reference for a cut decode that still completes.
        const auto whole = decode_image_file(file.string());
        ASSERT_TRUE(whole) << whole.error();
        // The size is read before the cut, so size / 16 is a sixteenth of the complete file.
        const std::uintmax_t size = fs::file_size(file);

        // Another program empties most of the file once its header has been read.
        std::vector<std::uint8_t> rows;
        std::uint32_t width = 0;
        const auto done = decode_image_file_rows(
            file.string(),
            [&](std::uint32_t w, std::uint32_t) -> std::optional<std::string> {
                width = w;
                // The callback cuts the file to a sixteenth of its size. If truncate fails, it
                // returns a message instead of nullopt.
                if (::truncate(file.c_str(), static_cast<off_t>(size / 16)) != 0) return "truncate";
                return std::nullopt;
            },
            [&](const std::uint8_t* data, std::uint32_t count, std::size_t stride) {
                // Each row is copied without its stride padding: width * 4 bytes starting at each
                // stride.
                for (std::uint32_t i = 0; i < count; ++i)
                    rows.insert(rows.end(), data + i * stride, data + i * stride + width * 4);
            });
        // A cut that the decoder never noticed must still give the complete picture. Otherwise
        // only a non-empty message is required.
        if (c.whole_file || done) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(rows, whole->rgba);
        } else {
            EXPECT_FALSE(done.error().empty());
        }
        // The same file cut before the decode keeps the library's message.
        if (std::string(c.name) == "cut.webp") {
            const auto cut = decode_image_file(file.string());
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error(), "webp: unable to parse image");
        }
    }
}

TEST_F(ImageIo, JpegFilesDecodeToTheLibrarysOwnPixels) {
    // Noise, so that any difference in the chroma upsampling or the inverse
    // transform shows; sides that are no multiple of a block.
    Picture noise(301, 203);
    std::mt19937 random(5);
    // All four bytes are random, but only the first three of each pixel are used below.
    for (auto& v : noise.rgba) v = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i < noise.rgba.size(); i += 4)
        samples.insert(samples.end(), &noise.rgba[i], &noise.rgba[i] + 3);
    // raw reads samples in place; samples outlives it because raw is unreferenced before the
    // function ends.
    VipsImage* raw =
        vips_image_new_from_memory(samples.data(), samples.size(), 301, 203, 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(raw, nullptr);
    // Each saved variant differs only in chroma subsampling and in the restart interval.
    const auto save = [&](const char* name, VipsForeignSubsample subsample, int restart) {
        ASSERT_EQ(vips_jpegsave(raw, path(name).c_str(), "Q", 85, "subsample_mode", subsample,
                                "restart_interval", restart, nullptr),
                  0)
            << vips_error_buffer();
    };
    save("chroma420.jpg", VIPS_FOREIGN_SUBSAMPLE_ON, 0);
    save("chroma444.jpg", VIPS_FOREIGN_SUBSAMPLE_OFF, 0);
    // Restart markers every 3 MCUs exercise the decoder's handling of restart intervals.
    save("restarts.jpg", VIPS_FOREIGN_SUBSAMPLE_ON, 3);
    g_object_unref(raw);
    // A stray marker in the coded data: the codec complains and the library
    // decodes it with a warning, from the top again.
    std::vector<std::uint8_t> marked = read_file(path("chroma420.jpg"));
    // 0xFF 0xDA is the JPEG start-of-scan marker; the stray marker goes into coded data after it.
    const std::uint8_t start_of_scan[] = {0xFF, 0xDA};
    const auto scan = std::search(marked.begin(), marked.end(), std::begin(start_of_scan),
                                  std::end(start_of_scan));
    ASSERT_NE(scan, marked.end());
    // 0xFF 0xD0 is a restart marker, placed half the file length past the start of scan, where the
    // stream does not expect it.
    const std::uint8_t stray[] = {0xFF, 0xD0};
    marked.insert(scan + static_cast<std::ptrdiff_t>(marked.size() / 2), std::begin(stray),
                  std::end(stray));
    write_file(path("stray_marker.jpg"), marked, marked.size());

    for (const char* name :
         {"chroma420.jpg", "chroma444.jpg", "restarts.jpg", "stray_marker.jpg"}) {
        SCOPED_TRACE(name);
        const auto bytes = read_file(path(name));
        // Decoding the same bytes through decode_image_buffer gives the reference result.
        const auto library = decode_image_buffer(bytes);
        const auto file = decode_image_file(path(name).string());
        // If the reference refuses the file, the file decoder must refuse it too, with an
        // identical message.
        if (!library) {
            // Refused by the library: the codec gave up, and the message is the library's.
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), library.error());
            continue;
        }
        ASSERT_TRUE(file) << file.error();
        // EXPECT_TRUE on == avoids printing two large pixel vectors when they differ.
        EXPECT_TRUE(file->rgba == library->rgba);

        // The rows without alpha are the same, whatever the decoder hands them on in;
        // each header seen starts them over.
        std::vector<std::uint8_t> rgb;
        std::uint32_t width = 0;
        const auto rows = decode_image_file_pixel_rows(
            path(name).string(),
            [&](std::uint32_t w, std::uint32_t) -> std::optional<std::string> {
                width = w;
                rgb.clear();
                return std::nullopt;
            },
            [&](const std::uint8_t* data, std::uint32_t count, std::size_t stride,
                std::uint32_t bands) {
                // An ASSERT inside the lambda ends only that call of the callback.
                ASSERT_EQ(bands, 3u);
                for (std::uint32_t i = 0; i < count; ++i)
                    rgb.insert(rgb.end(), data + i * stride, data + i * stride + width * 3);
            });
        ASSERT_TRUE(rows) << rows.error();
        // The reference is the library's RGBA with alpha removed, to match the three-band rows.
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < library->rgba.size(); i += 4)
            expected.insert(expected.end(), &library->rgba[i], &library->rgba[i] + 3);
        EXPECT_TRUE(rgb == expected);
    }
}

TEST_F(ImageIo, JpegOrientationTurnsThePictureUpright) {
    // Blocks of 8 pixels survive the JPEG coding almost unchanged.
    const Picture stored =
        testing_support::make_picture(48, 24, [](std::uint32_t x, std::uint32_t y) {
            // Red steps every 8 columns, green every 8 rows, and blue alternates 0 and 200 as a
            // checkerboard of 8 x 8 blocks. For example, x = 20 and y = 10 give (80, 100, 200).
            return Rgba{static_cast<std::uint8_t>(x / 8 * 40),
                        static_cast<std::uint8_t>(y / 8 * 100),
                        static_cast<std::uint8_t>((x / 8 + y / 8) % 2 * 200), 255};
        });
    // All eight EXIF orientation values are tried, including 1, which leaves the picture as
    // stored.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const fs::path file = path("turned" + std::to_string(orientation) + ".jpg");
        testing_support::write_oriented_jpeg(stored, orientation, file);

        // The library's own turn of the same file is the reference.
        VipsImage* loaded = vips_image_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(loaded, nullptr);
        VipsImage* turned = nullptr;
        // vips_autorot applies the orientation tag, giving the upright reference.
        ASSERT_EQ(vips_autorot(loaded, &turned, nullptr), 0);
        g_object_unref(loaded);
        std::size_t length = 0;
        // The buffer holds packed three-band pixels allocated by the library. It is released with
        // g_free at the end of each pass.
        auto* expected = static_cast<std::uint8_t*>(vips_image_write_to_memory(turned, &length));
        const auto expected_w = static_cast<std::uint32_t>(turned->Xsize);
        const auto expected_h = static_cast<std::uint32_t>(turned->Ysize);
        g_object_unref(turned);

        const auto decoded = decode_image_file(file.string());
        ASSERT_TRUE(decoded) << decoded.error();
        // Orientations 5 to 8 swap the axes, so the 48 x 24 picture comes out 24 pixels wide.
        EXPECT_EQ(expected_w, orientation >= 5 ? 24u : 48u);
        ASSERT_EQ(decoded->width, expected_w);
        ASSERT_EQ(decoded->height, expected_h);
        ASSERT_EQ(length, std::size_t{expected_w} * expected_h * 3);
        for (std::size_t i = 0; i < std::size_t{expected_w} * expected_h; ++i) {
            // Each reference RGB triple is compared with the first three bytes of the decoded RGBA
            // pixel.
            ASSERT_TRUE(std::equal(expected + i * 3, expected + i * 3 + 3, &decoded->rgba[i * 4]))
                << "pixel " << i;
        }
        g_free(expected);
    }
}

TEST_F(ImageIo, HugePicturesAreRefusedBeforeTheirPixels) {
    // A small PNG whose header claims 20000 x 20000: refused from the header alone.
    const auto png = encode_png(test_picture(8, 8, false));
    ASSERT_TRUE(png);
    // Only the header's width and height change; the 8 x 8 pixel data stays as encoded.
    const auto b = testing_support::png_claiming(*png, 20000, 20000);
    write_file(path("huge.png"), b, b.size());
    const auto huge = decode_image_file(path("huge.png").string());
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("too large"), std::string::npos) << huge.error();

    // Sent-back previews are never larger than a conversion makes them.
    const auto preview = decode_image_buffer(testing_support::png_claiming(*png, 5000, 4000));
    ASSERT_FALSE(preview);
    EXPECT_NE(preview.error().find("too large"), std::string::npos) << preview.error();
}

TEST_F(ImageIo, PngEncodingIsLosslessEightBitRgba) {
    Picture p(33, 17);
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        p.rgba[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const auto png = encode_png(p);
    ASSERT_TRUE(png) << png.error();
    // The file has to be long enough to read the IHDR bytes at offsets 24 and 25, which come after
    // the 8-byte signature and the chunk's length, type, width and height.
    ASSERT_GT(png->size(), 33u);
    // IHDR: bit depth 8, colour type 6 (RGBA).
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    const auto back = decode_image_buffer(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 33u);
    EXPECT_EQ(back->height, 17u);
    EXPECT_EQ(back->rgba, p.rgba);

    // A zero width or a zero height must be refused with a message.
    for (const auto& [w, h] : {std::pair{0u, 8u}, std::pair{8u, 0u}}) {
        const auto refused = encode_png(Picture(w, h));
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().empty());
    }
    // A refusal leaves nothing behind that would stop the next encode.
    EXPECT_TRUE(encode_png(p));
}

TEST_F(ImageIo, BuffersOfOtherKindsAreRefused) {
    const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_FALSE(decode_image_buffer(garbage));
    EXPECT_FALSE(decode_image_buffer({}));
    // The same BMP that decodes from a file is refused when it arrives as a buffer.
    write_picture(test_picture(8, 8, false), path("buffer.bmp"), 3);
    const auto bmp = decode_image_buffer(read_file(path("buffer.bmp")));
    ASSERT_FALSE(bmp);
    EXPECT_FALSE(bmp.error().empty());
    auto png = encode_png(test_picture(8, 8, true));
    ASSERT_TRUE(png);
    // Half of a valid PNG must be refused as a buffer too.
    png->resize(png->size() / 2);
    EXPECT_FALSE(decode_image_buffer(*png));
}

TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string in, out;
    };
    // One byte gives two characters and "==", two bytes give three characters and "=", and three
    // bytes give four characters with no padding. The last case needs "+" and "/", the standard
    // alphabet's final two symbols.
    const Case cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                          {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"}};
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
        EXPECT_EQ(base64_encode(bytes), c.out) << c.in;
    }
}

}  // namespace
}  // namespace tess
