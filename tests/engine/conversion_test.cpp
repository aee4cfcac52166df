/*
 * Exercises run_conversion end to end, from an image file on disk to the returned palettes, tile
 * maps and base64 preview. The Conversion fixture makes one temporary directory for the whole
 * suite, and every test writes its source pictures there under its own file names through save.
 * run passes a sink that records each ProgressEvent, then decodes the preview back into a Picture
 * so tests can compare pixels. The tests cover the progress sequence and error texts, a throwing
 * sink, fill bands around fitted pictures, empty and repeated tiles, the curve table, the dither
 * mask, repeatability across runs and core counts, and JPEG orientations 1 to 8.
 */
#include "engine/conversion.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "../common/conversion_request.hpp"
#include "../common/jpeg_writer.hpp"
#include "../common/pictures.hpp"
#include "../common/temp_dir.hpp"
#include "engine/color_text.hpp"
#include "engine/compositing.hpp"
#include "engine/image_io.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

using testing_support::make_picture;
using testing_support::PixelFn;

// Reads the four bytes at (x, y) as r, g, b, a, in the order Picture::pixel stores them.
Rgba pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* px = p.pixel(x, y);
    return {px[0], px[1], px[2], px[3]};
}

class Conversion : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. All tests share dir_, which is why each test uses
    // distinct file names.
    static void SetUpTestSuite() {
        temp_ = std::make_unique<testing_support::TempDir>();
        dir_ = temp_->path;
    }
    static void TearDownTestSuite() { temp_.reset(); }

    // Writes `p` as a PNG and returns its path.
    static std::string save(const std::string& name, const Picture& p) {
        const auto png = encode_png(p);
        // This is EXPECT rather than ASSERT because gtest's ASSERT macros only compile in
        // functions returning void.
        EXPECT_TRUE(png);
        const fs::path path = dir_ / name;
        // Binary mode keeps the PNG bytes unchanged on every platform.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png->data()),
                  static_cast<std::streamsize>(png->size()));
        return path.string();
    }

    static ConversionSettings settings(const std::string& path, std::uint32_t w, std::uint32_t h) {
        return testing_support::conversion_settings(path, w, h);
    }

    // result holds the conversion outcome, and events holds each reported event in arrival order.
    // preview is filled only when the conversion succeeded and its preview decoded; otherwise it
    // stays a default Picture.
    struct Run {
        std::expected<ConversionResult, std::string> result;
        std::vector<ProgressEvent> events;
        Picture preview;
    };

    static Run run(ConversionSettings s) {
        Run r;
        // The sink captures r by reference, so events land in the Run that is returned.
        r.result =
            run_conversion([&](const ProgressEvent& e) { r.events.push_back(e); }, std::move(s));
        if (r.result) {
            gsize length = 0;
            // g_base64_decode allocates a new buffer and sets length to the decoded byte count.
            guchar* bytes = g_base64_decode(r.result->preview_base64.c_str(), &length);
            auto decoded = decode_image_buffer(std::span<const std::uint8_t>(bytes, length));
            // The span only views the glib buffer, so it is freed only after decoding has
            // finished.
            g_free(bytes);
            EXPECT_TRUE(decoded) << decoded.error();
            if (decoded) r.preview = std::move(*decoded);
        }
        return r;
    }

    // These are static so SetUpTestSuite and the static helpers can reach them without a fixture
    // instance; they are defined just below the class.
    static std::unique_ptr<testing_support::TempDir> temp_;
    static fs::path dir_;
};
std::unique_ptr<testing_support::TempDir> Conversion::temp_;
fs::path Conversion::dir_;

// These are the eight (percent, stage) pairs a successful conversion reports, in order. A failing
// conversion reports a prefix of this list.
const std::vector<std::pair<int, std::string>> ALL_EVENTS = {
    {5, "Chargement de l'image..."},
    {15, "Redimensionnement..."},
    {25, "Application de la courbe..."},
    {35, "Quantification RGB333..."},
    {50, "Construction des palettes..."},
    {70, "Application des palettes..."},
    {90, "Encodage PNG..."},
    {100, "Terminé!"},
};

// Keeps only percent and stage, so the comparison ignores any other field of ProgressEvent.
std::vector<std::pair<int, std::string>> events_of(const std::vector<ProgressEvent>& events) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : events) out.emplace_back(e.percent, e.stage);
    return out;
}

// Every case runs twice, with keep_ratio off and on, and must give the same events and error
// either way.
TEST_F(Conversion, EventsAndFailures) {
    const std::string good = save("events.png", make_picture(40, 24, [](auto x, auto y) {
                                      return Rgba{static_cast<std::uint8_t>(x * 6),
                                                  static_cast<std::uint8_t>(y * 10), 90, 255};
                                  }));
    // The directory is named like a PNG, so the extension check passes and the regular-file check
    // is what fails.
    fs::create_directories(dir_ / "folder.png");
    // The .tga file holds a valid PNG, so only its extension can cause the rejection.
    fs::copy_file(good, dir_ / "events.tga");
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t w, h;
        std::size_t events;      // the first n events of the eight
        const char* error_part;  // nullptr for success
    };
    // The zero-size cases report seven events, so they fail after the PNG-encoding stage and
    // before 100. The oversized and unreadable cases stop after the first event. 8192 x 4096 is
    // 33,554,432 pixels.
    const Case cases[] = {
        {"success", good, 32, 16, 8, nullptr},
        {"missing file", (dir_ / "missing.png").string(), 32, 16, 1, "No such file or directory"},
        {"zero width", good, 0, 16, 7, ""},
        {"zero height", good, 32, 0, 7, ""},
        {"zero both, fitted", good, 0, 0, 7, ""},
        {"too wide", good, 20000, 8, 1, "too large"},
        {"too many pixels", good, 8192, 4096, 1, "too large"},
        {"directory", (dir_ / "folder.png").string(), 32, 16, 1, "is not a regular file"},
        {"unknown extension", (dir_ / "events.tga").string(), 32, 16, 1, "not a supported"},
    };
    for (const Case& c : cases) {
        for (const bool keep_ratio : {false, true}) {
            ConversionSettings s = settings(c.path, c.w, c.h);
            s.keep_ratio = keep_ratio;
            const Run r = run(s);
            // This takes the first c.events pairs of ALL_EVENTS.
            const std::vector<std::pair<int, std::string>> expected(ALL_EVENTS.begin(),
                                                                    ALL_EVENTS.begin() + c.events);
            EXPECT_EQ(events_of(r.events), expected) << c.name;
            if (!c.error_part) {
                ASSERT_TRUE(r.result) << c.name << ": " << r.result.error();
                continue;
            }
            ASSERT_FALSE(r.result) << c.name;
            EXPECT_FALSE(r.result.error().empty()) << c.name;
            EXPECT_NE(r.result.error().find(c.error_part), std::string::npos)
                << c.name << ": " << r.result.error();
            // The next conversion is not disturbed.
            const Run next = run(settings(good, 16, 16));
            ASSERT_TRUE(next.result) << "after " << c.name << ": " << next.result.error();
            EXPECT_EQ(next.events.size(), 8u);
        }
    }
}

// A sink that throws on every event must neither fail the conversion nor change its output.
TEST_F(Conversion, FailingProgressSinkChangesNothing) {
    const std::string path = save("sink.png", make_picture(16, 16, [](auto x, auto) {
                                      return Rgba{static_cast<std::uint8_t>(x * 16), 0, 0, 255};
                                  }));
    const auto quiet = run_conversion(
        [](const ProgressEvent&) { throw std::runtime_error("gone"); }, settings(path, 16, 16));
    ASSERT_TRUE(quiet);
    // This uses a default-constructed sink as the reference run.
    const auto plain = run_conversion(ProgressSink{}, settings(path, 16, 16));
    ASSERT_TRUE(plain);
    EXPECT_EQ(quiet->preview_base64, plain->preview_base64);
}

// A 200 x 100 picture fitted into 256 x 256 scales by 1.28 to 256 x 128. The 128 spare rows split
// as 64 above and 64 below, so rows 0-63 and 192-255 are fill.
TEST_F(Conversion, FittedPictureSitsOnTheFillColor) {
    // #FF0000 and #0000FF are 3-bit colours, so the preview shows them exactly.
    const std::string path = save("fit.png", make_picture(200, 100, [](auto, auto) {
                                      return Rgba{255, 0, 0, 255};
                                  }));
    ConversionSettings s = settings(path, 256, 256);
    s.keep_ratio = true;
    s.background_color = "#0000FF";
    const Run r = run(s);
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_EQ(r.preview.width, 256u);
    for (std::uint32_t y = 0; y < 256; ++y) {
        const Rgba expected = (y < 64 || y >= 192) ? Rgba{0, 0, 255, 255} : Rgba{255, 0, 0, 255};
        // Sampling every fifteenth column keeps the check short while still crossing every tile
        // column.
        for (std::uint32_t x = 0; x < 256; x += 15)
            ASSERT_EQ(pixel(r.preview, x, y), expected) << x << "," << y;
    }
    // Band tiles hold colour 0 only; the picture's tiles share one pattern.
    for (std::uint32_t t = 0; t < 32 * 8; ++t) EXPECT_TRUE(r.result->empty_tiles[t]);
    EXPECT_FALSE(r.result->empty_tiles[32 * 8]);
    // Pattern 0 serves the empty band tiles and pattern 1 the uniformly red picture tiles.
    EXPECT_EQ(r.result->unique_tile_count, 2u);
    EXPECT_EQ(r.result->tile_to_unique[32 * 8], 1u);
}

// A 16 x 8 picture fitted into 32 x 32 becomes 32 x 16, leaving bands in rows 0-7 and 24-31, which
// are tile rows 0 and 3 with four tiles each.
TEST_F(Conversion, OrangeBandsAreNotEmptyButEncodeBlank) {
    // (255, 128, 0) reduces to (255, 146, 0) in the 3-bit copy, which is not colour
    // 0 #FF8000: the band tiles are not empty, yet each band pixel matches colour 0.
    const std::string path = save("band.png", make_picture(16, 8, [](auto x, auto) {
                                      return x < 8 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255};
                                  }));
    ConversionSettings s = settings(path, 32, 32);
    s.keep_ratio = true;
    s.background_color = "#ff8000";
    const Run r = run(s);
    ASSERT_TRUE(r.result) << r.result.error();
    for (std::uint32_t y : {0u, 7u, 24u, 31u})
        for (std::uint32_t x = 0; x < 32; ++x)
            ASSERT_EQ(pixel(r.preview, x, y), (Rgba{255, 128, 0, 255}));
    // The fill becomes colour 0 of palette 0 and is written in upper case even though it was given
    // in lower case.
    EXPECT_EQ(r.result->palettes.at(0).at(0), "#FF8000");
    for (std::uint32_t t : {0u, 3u, 12u, 15u}) {  // tile rows 0 and 3
        EXPECT_FALSE(r.result->empty_tiles.at(t)) << t;
        // Although these tiles are not empty, their pattern is 0, the same index that empty tiles
        // use.
        EXPECT_EQ(r.result->tile_to_unique.at(t), 0u) << t;
    }
    // Tile 4 is the first tile of tile row 1, which is the black left half of the picture.
    EXPECT_NE(r.result->tile_to_unique.at(4), 0u);  // the black and white picture itself
}

// At 7 pixels wide, the picture holds no whole 8 x 8 tile, so the tile lists stay empty. One
// unique pattern and sixteen all-black palettes are still reported.
TEST_F(Conversion, TooSmallForATile) {
    const std::string path = save("small.png", make_picture(7, 20, [](auto x, auto y) {
                                      return Rgba{static_cast<std::uint8_t>(x * 30 + 1),
                                                  static_cast<std::uint8_t>(y * 12 + 1), 77, 200};
                                  }));
    const Run r = run(settings(path, 7, 20));
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->tile_count, 0u);
    EXPECT_TRUE(r.result->tile_palette_map.empty());
    EXPECT_TRUE(r.result->empty_tiles.empty());
    EXPECT_TRUE(r.result->tile_to_unique.empty());
    EXPECT_EQ(r.result->unique_tile_count, 1u);
    ASSERT_EQ(r.result->palettes.size(), 16u);
    for (const auto& p : r.result->palettes) EXPECT_EQ(p, Palette(16, "#000000"));
    // Same size, stretched: the working picture itself, alpha and all.
    const auto source = decode_image_file(path);
    ASSERT_TRUE(source);
    // No pixel is remapped, so the preview keeps the source's alpha of 200 byte for byte.
    EXPECT_EQ(r.preview.rgba, source->rgba);
}

TEST_F(Conversion, PixelsOutsideTheTileGridAndInEmptyTilesKeepTheWorkingValues) {
    // 20 x 16: tiles 0-1 of each row; columns 16-19 belong to no tile. Tile 0 is
    // (5, 5, 5), which reduces to colour 0 #000000: empty, kept unreduced. Tile 1
    // is transparent: colour 0 in the 3-bit copy, so empty, kept with its alpha.
    const Picture source = make_picture(20, 16, [](auto x, auto y) {
        if (x >= 16) return Rgba{100, 150, 200, 255};
        if (y < 8 && x < 8) return Rgba{5, 5, 5, 255};
        if (y < 8) return Rgba{90, 60, 30, 0};
        return Rgba{static_cast<std::uint8_t>(x * 16), 200, 40, 255};
    });
    const Run r = run(settings(save("grid.png", source), 20, 16));
    ASSERT_TRUE(r.result) << r.result.error();
    // 20 / 8 gives 2 whole tiles across and 16 / 8 gives 2 down, so there are four tiles.
    EXPECT_EQ(r.result->tile_count, 4u);
    EXPECT_EQ(r.result->empty_tiles, (std::vector<bool>{true, true, false, false}));
    // Both empty tiles share pattern 0, and the first non-empty tile gets pattern 1.
    EXPECT_EQ(r.result->tile_to_unique[0], 0u);
    EXPECT_EQ(r.result->tile_to_unique[1], 0u);
    EXPECT_EQ(r.result->tile_to_unique[2], 1u);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 16; x < 20; ++x)
            ASSERT_EQ(pixel(r.preview, x, y), (Rgba{100, 150, 200, 255}));
    }
    // This is a pixel of tile 0, kept at its working value.
    EXPECT_EQ(pixel(r.preview, 3, 3), (Rgba{5, 5, 5, 255}));
    // This is a pixel of tile 1, kept with its zero alpha.
    EXPECT_EQ(pixel(r.preview, 11, 3), (Rgba{90, 60, 30, 0}));
    // Mapped tiles are opaque 3-bit colours.
    const Rgba mapped = pixel(r.preview, 3, 12);
    EXPECT_EQ(mapped.a, 255);
    // A mapped green channel must be left unchanged by level3.
    EXPECT_EQ(level3(mapped.g), mapped.g);
}

// A curve table is applied only when it has exactly 256 entries. The 255- and 257-entry zero
// tables are ignored, although applying either would blacken the picture.
TEST_F(Conversion, CurveTableOnlyWithExactly256Entries) {
    const std::string path = save("curve.png", make_picture(16, 16, [](auto x, auto y) {
                                      return Rgba{static_cast<std::uint8_t>(x * 16),
                                                  static_cast<std::uint8_t>(y * 16), 128, 255};
                                  }));
    const auto preview_with = [&](std::vector<std::uint8_t> lut) {
        ConversionSettings s = settings(path, 16, 16);
        s.curve_lut = std::move(lut);
        const Run r = run(s);
        EXPECT_TRUE(r.result);
        // An empty string on failure keeps the later comparisons well defined.
        return r.result ? r.result->preview_base64 : std::string();
    };
    const std::string none = preview_with({});
    std::vector<std::uint8_t> identity(256), inverted(256);
    for (int v = 0; v < 256; ++v)
        identity[v] = static_cast<std::uint8_t>(v),
        inverted[v] = static_cast<std::uint8_t>(255 - v);
    EXPECT_EQ(preview_with(identity), none);
    EXPECT_EQ(preview_with(std::vector<std::uint8_t>(255, 0)), none);
    EXPECT_EQ(preview_with(std::vector<std::uint8_t>(257, 0)), none);
    EXPECT_NE(preview_with(inverted), none);
}

// In the mask, 0 means dither and 255 means leave undithered. A full-size mask of one value must
// reproduce either the floyd preview or the plain one.
TEST_F(Conversion, DitherMaskChoosesPerPixel) {
    const std::string path = save("mask.png", make_picture(32, 16, [](auto x, auto y) {
                                      const auto v = static_cast<std::uint8_t>(40 + x * 5 + y * 3);
                                      return Rgba{v, static_cast<std::uint8_t>(v / 2),
                                                  static_cast<std::uint8_t>(255 - v), 255};
                                  }));
    const auto preview = [&](const char* mode, bool use_mask, std::uint8_t mask_value) {
        ConversionSettings s = settings(path, 32, 16);
        s.palette_count = 1;  // few colours, so dithering shows
        s.dither_mode = mode;
        s.use_dither_mask = use_mask;
        s.dither_mask.assign(32 * 16, mask_value);
        s.mask_width = 32;
        s.mask_height = 16;
        const Run r = run(s);
        EXPECT_TRUE(r.result);
        return r.result ? r.result->preview_base64 : std::string();
    };
    const std::string plain = preview("none", false, 0);
    const std::string floyd = preview("floyd", false, 0);
    ASSERT_NE(plain, floyd);
    EXPECT_EQ(preview("floyd", true, 0), floyd);    // dither everywhere
    EXPECT_EQ(preview("floyd", true, 255), plain);  // dither nowhere
    EXPECT_EQ(preview("none", true, 0), plain);     // "none" switches the mask off
    // "NONE" is not the exact text "none", so the mask path runs, but both of its renderings fall
    // back to no dithering.
    EXPECT_EQ(preview("NONE", true, 0), plain);     // mask path, both renderings plain
    EXPECT_EQ(preview("", true, 0), plain);
    ConversionSettings empty_mask = settings(path, 32, 16);
    empty_mask.dither_mode = "floyd";
    empty_mask.palette_count = 1;
    empty_mask.use_dither_mask = true;
    // With no mask values, the result must equal dithering over the whole picture.
    empty_mask.mask_width = 500;  // odd size, no values: no mask
    empty_mask.mask_height = 3;
    const Run r = run(empty_mask);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->preview_base64, floyd);
}

// Each filter runs twice with identical settings, and every output must match between the two
// runs.
TEST_F(Conversion, SameInputGivesTheSameResult) {
    const std::string path = save("photo.png", make_picture(120, 90, [](auto x, auto y) {
                                      return Rgba{static_cast<std::uint8_t>(x * 2 + y),
                                                  static_cast<std::uint8_t>((x * y) % 251),
                                                  static_cast<std::uint8_t>(255 - y * 2), 255};
                                  }));
    for (const char* filter : {"lanczos", "nearest", "catmullrom"}) {
        ConversionSettings s = settings(path, 64, 48);
        s.keep_ratio = true;
        s.resize_method = filter;
        s.dither_mode = "ordered";
        s.palette_count = 4;
        const Run a = run(s), b = run(s);
        ASSERT_TRUE(a.result && b.result);
        EXPECT_EQ(a.result->preview_base64, b.result->preview_base64) << filter;
        EXPECT_EQ(a.result->palettes, b.result->palettes);
        EXPECT_EQ(a.result->tile_palette_map, b.result->tile_palette_map);
        EXPECT_EQ(a.result->tile_to_unique, b.result->tile_to_unique);
        // 120 x 90 fitted into 64 x 48 keeps the same 4:3 shape, giving 8 x 6 = 48 tiles.
        EXPECT_EQ(a.result->tile_count, 48u);
        EXPECT_EQ(a.preview.width, 64u);
        EXPECT_EQ(a.preview.height, 48u);
    }
}

TEST_F(Conversion, OneCoreGivesWhatEveryCoreGives) {
    cpu_set_t all;
    // Pid 0 means the calling thread. Threads it starts after sched_setaffinity inherit the
    // narrowed mask.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // On a single core both runs would be identical, so there is nothing to compare.
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core only";
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest-numbered CPU the process may use.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // Large enough for the decoder's strips, the resampler and the rendering to
    // be split over threads where there are cores.
    const Picture photo = make_picture(2400, 1500, [](auto x, auto y) {
        return Rgba{static_cast<std::uint8_t>(x / 7 + y / 5),
                    static_cast<std::uint8_t>((x * y) >> 9), static_cast<std::uint8_t>(x ^ y), 255};
    });
    const fs::path jpeg = dir_ / "cores.jpg";
    // Orientation 1 stores the picture upright, so only threading can differ between the runs.
    testing_support::write_oriented_jpeg(photo, 1, jpeg);
    for (const char* dither : {"floyd", "ordered"}) {
        ConversionSettings s = settings(jpeg.string(), 1024, 512);
        s.keep_ratio = true;
        s.dither_mode = dither;
        // Affinity is narrowed and restored within each iteration, so the spread run and the next
        // dither mode see every core again.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        const Run alone = run(s);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        const Run spread = run(s);
        ASSERT_TRUE(alone.result && spread.result);
        EXPECT_EQ(alone.result->preview_base64, spread.result->preview_base64) << dither;
        EXPECT_EQ(alone.result->palettes, spread.result->palettes);
        EXPECT_EQ(alone.result->tile_palette_map, spread.result->tile_palette_map);
        EXPECT_EQ(alone.result->tile_to_unique, spread.result->tile_to_unique);
    }
}

// Each tile's content depends only on x % 8 and y, so the first four tiles match. The fifth tile
// is plain white.
TEST_F(Conversion, RepeatedTilesShareAPattern) {
    // Four identical tiles then one different: indices 1, 1, 1, 1, 2.
    const std::string path =
        save("repeat.png", make_picture(40, 8, [](auto x, auto y) {
                 if (x >= 32) return Rgba{255, 255, 255, 255};
                 return ((x % 8) + y) % 3 ? Rgba{255, 0, 0, 255} : Rgba{0, 255, 0, 255};
             }));
    const Run r = run(settings(path, 40, 8));
    ASSERT_TRUE(r.result) << r.result.error();
    // Index 0 stays reserved for the empty pattern even though no tile is empty, which is why the
    // count is 3.
    EXPECT_EQ(r.result->tile_to_unique, (std::vector<std::uint64_t>{1, 1, 1, 1, 2}));
    EXPECT_EQ(r.result->unique_tile_count, 3u);
}

TEST_F(Conversion, PhotosStoredTurnedConvertUpright) {
    // 96 x 48 stored, shrunk by exactly 3 so that nearest picks the same pixels
    // whichever way the picture is turned; blocks of 8 keep the JPEG close.
    const Picture stored = make_picture(96, 48, [](std::uint32_t x, std::uint32_t y) {
        return Rgba{static_cast<std::uint8_t>(x / 8 * 20), static_cast<std::uint8_t>(y / 8 * 50),
                    static_cast<std::uint8_t>((x / 8 + y / 8) % 3 * 120), 255};
    });
    // SCOPED_TRACE adds the orientation to every failure reported in this iteration.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const std::string jpeg = (dir_ / ("photo" + std::to_string(orientation) + ".jpg")).string();
        testing_support::write_oriented_jpeg(stored, orientation, jpeg);
        // The same pixels, stored upright.
        const auto upright_pixels = decode_image_file(jpeg);
        ASSERT_TRUE(upright_pixels) << upright_pixels.error();
        const std::string png =
            save("upright" + std::to_string(orientation) + ".png", *upright_pixels);

        // Fitted into 32 x 32 by the upright shape: 32 x 16, or 16 x 32 once
        // turned, the fill beside or above it as for the upright file.
        const auto convert = [](const std::string& path) {
            ConversionSettings s = settings(path, 32, 32);
            s.resize_method = "nearest";
            s.keep_ratio = true;
            s.background_color = "#204060";
            return run(s);
        };
        // The turned JPEG and the upright PNG must convert identically, down to every preview byte
        // and tile map.
        const Run turned = convert(jpeg), plain = convert(png);
        ASSERT_TRUE(turned.result) << turned.result.error();
        ASSERT_TRUE(plain.result) << plain.result.error();
        EXPECT_EQ(turned.preview.rgba, plain.preview.rgba);
        EXPECT_EQ(turned.result->palettes, plain.result->palettes);
        EXPECT_EQ(turned.result->tile_palette_map, plain.result->tile_palette_map);
        EXPECT_EQ(turned.result->tile_to_unique, plain.result->tile_to_unique);
    }
}

}  // namespace
}  // namespace tess
