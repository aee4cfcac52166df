// Opens a written report in headless Chromium and looks for the palette cards'
// swatch colours in the screenshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <map>

#include "../common/temp_dir.hpp"
#include "engine/colour_text.hpp"
#include "engine/image_io.hpp"
#include "export/html_report.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

// The shell builtin "command -v" exits with zero only when a chromium executable is on PATH, so
// both tests below are skipped rather than failed on machines without it.
bool chromium_installed() {
    return std::system("command -v chromium >/dev/null 2>&1") == 0;
}

// How many screenshot pixels are within 2 of each wanted colour on every channel.
std::map<std::string, int> count_colours(const Picture& shot,
                                         const std::vector<std::string>& wanted) {
    // Each wanted string is dereferenced from parse_hex_color without a check, so every entry must
    // be a valid hex colour. Alpha is ignored, and a pixel near two wanted colours counts once for
    // each.
    std::map<std::string, int> counts;
    std::vector<Rgba> colours;
    for (const std::string& w : wanted) {
        colours.push_back(*parse_hex_color(w));
        counts[w] = 0;
    }
    for (std::uint32_t y = 0; y < shot.height; ++y) {
        for (std::uint32_t x = 0; x < shot.width; ++x) {
            const std::uint8_t* p = shot.pixel(x, y);
            for (std::size_t i = 0; i < colours.size(); ++i) {
                // The uint8_t channels are promoted to int, so the difference may be negative
                // before std::abs. For example, pixel (0xFD, 0x00, 0xFF) matches #FF00FF with
                // differences 2, 0 and 0.
                if (std::abs(p[0] - colours[i].r) <= 2 && std::abs(p[1] - colours[i].g) <= 2 &&
                    std::abs(p[2] - colours[i].b) <= 2)
                    ++counts[wanted[i]];
            }
        }
    }
    return counts;
}

// The page at `html` as Chromium draws it, 1200 pixels wide.
std::expected<Picture, std::string> screenshot(const testing_support::TempDir& dir,
                                               const fs::path& html) {
    // Each component of the path is escaped on its own, and a plain '/' is put between components.
    // This keeps a '#', '?' or '%' in a folder or file name inside its own segment.
    std::string url = "file://";
    for (const auto& part : html.relative_path()) {
        url += '/';
        url += uri_path_escape(part.string());
    }
    const std::string shot = dir / "shot.png";
    // Chromium gets a profile folder inside the temp dir, and timeout stops it after 120 seconds.
    // Its output goes to chromium.log, which becomes the error text if the command fails.
    const std::string command =
        "timeout 120 chromium --headless --no-sandbox --disable-gpu "
        "--disable-background-networking "
        "--disable-component-update --disable-sync --no-first-run --hide-scrollbars "
        "--user-data-dir='" +
        dir / "profile" + "' --screenshot='" + shot + "' --window-size=1200,1600 '" + url + "' >'" +
        dir / "chromium.log" + "' 2>&1";
    // Any non-zero exit, including the one timeout gives for a hung browser, returns the log
    // instead of a picture.
    if (std::system(command.c_str()) != 0)
        return std::unexpected(testing_support::read_text(dir / "chromium.log"));
    // Decodes the PNG that Chromium wrote. The result of decode_image_buffer is returned as it is.
    return decode_image_buffer(testing_support::read_bytes(shot));
}

TEST(HtmlReportScreenshot, PaletteCardsRender) {
    if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed";
    testing_support::TempDir dir;

    // A grey picture, so that none of the swatch colours below comes from it.
    Picture grey(64, 32);
    // Bytes at index 3 of each pixel are alpha and set opaque. Every colour channel is 128, which
    // is more than 2 away from at least one channel of each swatch, so the grey never counts as a
    // swatch.
    for (std::size_t i = 0; i < grey.rgba.size(); ++i) grey.rgba[i] = i % 4 == 3 ? 255 : 128;
    const auto png = encode_png(grey);
    ASSERT_TRUE(png) << png.error();

    const std::vector<std::string> swatches = {"#FF00FF", "#00FFFF", "#FFFF00",
                                               "#FF8000", "#00FF00", "#DB2449"};
    HtmlReportArgs a;
    a.base_path = dir / "rapport.html";
    a.image_data = *png;
    // The leading black entries are not among the counted colours.
    a.palettes = {{"#000000", swatches[0], swatches[1], swatches[2]},
                  {"#000000", swatches[3], swatches[4], swatches[5]}};
    // Tiles 1 and 2 use palette 1, so both palettes are used and each gets a card.
    a.tile_palette_map = {0, 1, 1, 0};
    a.tile_count = 4;
    a.unique_tile_count = 3;
    a.vram_base_address = 0x4000;
    a.settings = {{"resize", "lanczos"}, {"width", "8"}};
    ASSERT_TRUE(save_html_report(a));

    // save_html_report puts the page in a folder named after the stem, so rapport.html ends up in
    // rapport/rapport.html.
    const auto picture = screenshot(dir, dir.path / "rapport/rapport.html");
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 1200u);

    // A swatch is about a 25-pixel square in a card of the 200-pixel grid.
    for (const auto& [colour, count] : count_colours(*picture, swatches))
        EXPECT_GT(count, 200) << colour << " is missing from the rendered palette cards";
}

TEST(HtmlReportScreenshot, PictureShowsWhateverTheName) {
    if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed";
    testing_support::TempDir dir;
    Picture green(64, 32);
    for (std::size_t i = 0; i < green.rgba.size(); i += 4) {
        // The comma operator sets the red, green and blue bytes of one pixel in a single
        // statement.
        green.rgba[i] = 0x13, green.rgba[i + 1] = 0xC5, green.rgba[i + 2] = 0x7A;
        green.rgba[i + 3] = 255;
    }
    const auto png = encode_png(green);
    ASSERT_TRUE(png) << png.error();
    // Read as a plain reference, "#" starts a fragment, "?" a query and "%41" is "A".
    for (const std::string stem : {"plain", "a#b", "what?", "100%41", "été &'x'"}) {
        SCOPED_TRACE(stem);
        HtmlReportArgs a;
        a.base_path = dir / (stem + ".html");
        a.image_data = *png;
        a.palettes = {{"#000000"}};
        ASSERT_TRUE(save_html_report(a));
        const auto picture = screenshot(dir, dir.path / stem / (stem + ".html"));
        ASSERT_TRUE(picture) << picture.error();
        // 64 × 32 = 2048, so the picture must be drawn at least at its own size for every stem.
        EXPECT_GE(count_colours(*picture, {"#13C57A"})["#13C57A"], 64 * 32)
            << "the picture beside the report does not show";
    }
}

}  // namespace
}  // namespace tess
