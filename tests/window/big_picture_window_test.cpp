// Big pictures in the program's own webview: the local-file scheme gives the page
// only what it can show, a refused picture says why on the status line, the page
// keeps answering and converting afterwards, and the web process stays within
// its memory. Also: a changed setting outlives a web process that is killed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../common/picture_headers.hpp"
#include "shell/window/page_schemes.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using tess::Json;

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// What the web process may hold for the largest picture the page shows.
constexpr std::uint64_t PAGE_PEAK_LIMIT = 1536 * MIB;

// A w x h JPEG of soft diagonal bands, made by the image library strip by strip
// (the test never holds the picture whole).
void write_jpeg(const fs::path& path, int w, int h) {
    ASSERT_EQ(VIPS_INIT("window_tests"), 0);
    VipsImage *xy = nullptr, *x = nullptr, *y = nullptr, *sum = nullptr, *joined = nullptr,
              *bands = nullptr, *rgb = nullptr;
    ASSERT_EQ(vips_xyz(&xy, w, h, nullptr), 0) << vips_error_buffer();
    vips_extract_band(xy, &x, 0, nullptr);
    vips_extract_band(xy, &y, 1, nullptr);
    vips_add(x, y, &sum, nullptr);
    VipsImage* channels[3] = {sum, x, y};
    vips_bandjoin(channels, &joined, 3, nullptr);
    vips_remainder_const1(joined, &bands, 256, nullptr);
    vips_cast_uchar(bands, &rgb, nullptr);
    ASSERT_EQ(vips_jpegsave(rgb, path.c_str(), "Q", 85, nullptr), 0) << vips_error_buffer();
    for (VipsImage* i : {xy, x, y, sum, joined, bands, rgb}) g_object_unref(i);
}

std::string status_line(const OpenShell& s) {
    const PageResult r = s.run("return document.getElementById('status-line').textContent;");
    return r.value.is_string() ? r.value.get<std::string>() : "";
}

// "Open image" with the real file chooser answered by `picture`.
void open_image(const OpenShell& s, const fs::path& picture) {
    s.run("document.getElementById('open-image').click(); return null;");
    GtkFileChooser* chooser = wait_for_chooser(s.window());
    ASSERT_NE(chooser, nullptr) << "no file chooser";
    choose_file(chooser, picture);
}

// Where the source view stands, for a failure's message.
std::string source_view(const OpenShell& s) {
    return s
        .run(
            "const p = document.getElementById('source-image'); return {input: state.inputImage,"
            " complete: p && p.complete, width: p && p.naturalWidth, mask: state.mask.width,"
            " status: document.getElementById('status-line').textContent};")
        .value.dump();
}

// "Convertir" pressed; the page's frames note every width the progress bar is
// painted at while the request runs. Waits for the overlay to go.
Json convert_noting_progress(const OpenShell& s) {
    const PageResult started = s.run(R"(
        window.paintedProgress = [];
        const fill = document.getElementById('progress-fill');
        const note = () => {
            if (!state.isConverting && paintedProgress.length) return;
            paintedProgress.push(fill.style.width);
            requestAnimationFrame(note);
        };
        requestAnimationFrame(note);
        document.getElementById('run-conversion').click();
        return null;)");
    EXPECT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(wait_page(s, "paintedProgress.length > 1 && !state.isConverting"))
        << "the conversion did not end";
    return s.run("return paintedProgress;").value;
}

bool moved_between(const Json& widths) {
    for (const Json& w : widths) {
        const double percent = std::atof(w.get<std::string>().c_str());
        if (percent > 0 && percent < 100) return true;
    }
    return false;
}

// A small picture opens and converts in the same window.
void small_picture_opens_and_converts(const OpenShell& s, const fs::path& dir) {
    const fs::path small = dir / "small.png";
    write_picture(small, "png");
    open_image(s, small);
    ASSERT_TRUE(wait_page(s, "state.mask.width === 32 && state.mask.height === 16"))
        << source_view(s);
    const std::string before = s.run("return state.outputImageBase64 || '';").value;
    convert_noting_progress(s);
    EXPECT_TRUE(wait_page(
        s, "state.originalImageData && state.outputImageBase64 !== " + Json(before).dump()))
        << status_line(s);
}

// What the scheme serves, judged from the open file: its header's kind and size
// against the budget, and its length against what such a picture needs.
TEST(LocalFileScheme, JudgesAPictureByItsHeaderAndItsLength) {
    const fs::path dir = fresh_dir("judged");
    const std::uint32_t side = 4000;
    const std::uint32_t at_budget = static_cast<std::uint32_t>(tess::PAGE_PICTURE_BUDGET / side);
    const std::vector<std::uint8_t> png = tess::testing_support::small_file(".png");
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t length;  // the file's length when it is to be longer than its bytes
        std::string_view kind;
    } cases[] = {
        {"budget.png", tess::testing_support::png_claiming(png, side, at_budget), 0, ""},
        {"over.png", tess::testing_support::png_claiming(png, side, at_budget + 1), 0, "too-large"},
        {"jpeg.png", tess::testing_support::small_file(".jpg"), 0, "not-a-picture"},
        {"zeros.png", {}, std::uint64_t{2} << 30, "not-a-picture"},
        {"padded.png", png, std::uint64_t{1} << 30, "oversized-file"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        if (c.length) fs::resize_file(path, c.length);  // sparse
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const tess::PageJudgement judged = tess::judge_page_picture(fd, path.string());
        ::close(fd);
        EXPECT_EQ(judged.kind, c.kind) << c.name << ": " << judged.refusal;
        EXPECT_EQ(judged.refusal.empty(), c.kind.empty()) << c.name << ": " << judged.refusal;
    }
}

TEST(BigPicture, LargestShownPictureKeepsTheWebProcessWithinItsPeak) {
    const fs::path dir = fresh_dir("largest");
    // The budget's own shape at 4:3, just inside it.
    const int h = static_cast<int>(std::sqrt(tess::PAGE_PICTURE_BUDGET * 3.0 / 4.0));
    const int w = static_cast<int>(tess::PAGE_PICTURE_BUDGET / h);
    const fs::path picture = dir / "largest.jpg";
    write_jpeg(picture, w, h);
    OpenShell s;
    const pid_t web = newest_web_process();
    ASSERT_GT(web, 0);
    open_image(s, picture);
    // The webview decodes the picture in its own time on a loaded machine.
    ASSERT_TRUE(wait_page(s, "state.mask.width === " + std::to_string(w), 600000))
        << source_view(s);
    // Both editors opened, a mask painted over the top half, the mask switch on.
    const PageResult painted = s.run(R"(
        document.getElementById('palette-groups-toggle').click();
        document.getElementById('mask-toggle').click();
        state.mask.ctx.fillStyle = '#000000';
        state.mask.ctx.fillRect(0, 0, state.mask.width, state.mask.height / 2);
        saveMaskState();
        document.getElementById('dither-mode').value = 'floyd';
        document.getElementById('dither-mask').checked = true;
        return !!document.getElementById('palette-groups-canvas');)");
    ASSERT_TRUE(painted.ok && painted.value == true) << painted.error;
    const Json progress = convert_noting_progress(s);
    ASSERT_TRUE(wait_page(s, "state.originalImageData")) << status_line(s);
    EXPECT_TRUE(moved_between(progress)) << "the bar was painted only at " << progress;
    const std::uint64_t peak = peak_resident_bytes(web);
    std::printf("largest shown picture %d x %d: web process peak %llu MiB\n", w, h,
                static_cast<unsigned long long>(peak / MIB));
    EXPECT_LT(peak, PAGE_PEAK_LIMIT);

    // A full mask history: 50 brush-like strokes across the picture, undone and
    // redone in part, then a conversion with the mask.
    const PageResult stroked = page_run(s.view(), R"(
        const ctx = state.mask.ctx;
        ctx.fillStyle = '#000000';
        for (let i = 0; i < 50; i++) {
          const y = (i * 997) % state.mask.height;
          for (let x = 0; x < state.mask.width; x += 12) {
            ctx.beginPath();
            ctx.arc(x, y + 40 * Math.sin(x / 300), 10, 0, 2 * Math.PI);
            ctx.fill();
          }
          saveMaskState();
        }
        for (let i = 0; i < 20; i++) undoMask();
        for (let i = 0; i < 10; i++) redoMask();
        const held = new Set();
        for (const snapshot of state.mask.history) for (const band of snapshot.bands) held.add(band);
        let bytes = 0;
        for (const band of held) bytes += band.values.byteLength + (band.counts ? band.counts.byteLength : 0);
        window.maskHistoryBytes = bytes;
        return [state.mask.history.length, state.mask.historyIndex];)",
                                        600000);
    ASSERT_TRUE(stroked.ok) << stroked.error;
    EXPECT_EQ(stroked.value, Json::array({50, 39}));
    convert_noting_progress(s);
    const std::uint64_t history_peak = peak_resident_bytes(web);
    std::printf(
        "largest shown picture, 50 mask strokes: web process peak %llu MiB, history %s bytes\n",
        static_cast<unsigned long long>(history_peak / MIB),
        s.run("return maskHistoryBytes;").value.dump().c_str());
    EXPECT_LT(history_peak, PAGE_PEAK_LIMIT);
}

TEST(BigPicture, HugeJpegIsRefusedWithItsReasonAndThePageGoesOn) {
    const fs::path dir = fresh_dir("huge");
    const fs::path huge = dir / "huge.jpg";
    write_jpeg(huge, 16000, 12000);
    OpenShell s;
    const pid_t web = newest_web_process();
    open_image(s, huge);
    ASSERT_TRUE(wait_page(s,
                          "document.getElementById('status-line').textContent"
                          ".includes('trop grande')"))
        << source_view(s);
    const std::string why = status_line(s);
    EXPECT_NE(why.find("16000 × 12000"), std::string::npos) << why;
    EXPECT_NE(why.find("groupes de palettes ne sont pas disponibles"), std::string::npos) << why;
    const PageResult editors = s.run(
        "return {mask: state.mask.width, groups: "
        "!!document.getElementById('palette-groups-canvas'),"
        " input: state.inputImage};");
    EXPECT_EQ(editors.value["mask"], 0);
    EXPECT_EQ(editors.value["groups"], false);
    EXPECT_EQ(editors.value["input"], huge.string());

    // The conversion still sends the path; the engine refuses it within its own limits.
    convert_noting_progress(s);
    EXPECT_NE(status_line(s).find("Picture too large: 16000 x 12000"), std::string::npos)
        << status_line(s);
    small_picture_opens_and_converts(s, dir);
    const std::uint64_t peak = peak_resident_bytes(web);
    std::printf("16000 x 12000 refused: web process peak %llu MiB\n",
                static_cast<unsigned long long>(peak / MIB));
    EXPECT_LT(peak, PAGE_PEAK_LIMIT);
}

TEST(BigPicture, FileOfZerosThroughAProjectIsRefusedWithinSeconds) {
    const fs::path dir = fresh_dir("zeros");
    const fs::path zeros = dir / "big2g.png";
    std::ofstream(zeros).close();
    fs::resize_file(zeros, std::uint64_t{2} << 30);  // sparse: nothing is written
    std::ofstream(dir / "zeros.tsq") << Json({{"version", 1}, {"sourceImagePath", zeros.string()}});
    OpenShell s;
    const pid_t web = newest_web_process();
    page_start(s.view(), "await loadProject(); return state.inputImage;");
    GtkFileChooser* chooser = wait_for_chooser(s.window());
    ASSERT_NE(chooser, nullptr);
    const auto asked = std::chrono::steady_clock::now();
    choose_file(chooser, dir / "zeros.tsq");
    const PageResult loaded = page_wait(s.view());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(loaded.value, zeros.string());
    EXPECT_LT(seconds, 20.0) << "the refusal took " << seconds << " s";
    EXPECT_NE(status_line(s).find("n'est pas une image"), std::string::npos) << status_line(s);
    EXPECT_EQ(s.run("return state.mask.width;").value, 0);
    const std::uint64_t peak = peak_resident_bytes(web);
    std::printf("2 GiB of zeros refused in %.2f s: web process peak %llu MiB\n", seconds,
                static_cast<unsigned long long>(peak / MIB));
    EXPECT_LT(peak, 600 * MIB);
    small_picture_opens_and_converts(s, dir);
}

// Whether a file of the page's storage under this run's data folder holds `text`,
// in UTF-8 or UTF-16.
bool stored_on_disk(const std::string& text) {
    std::string wide;
    for (const char c : text) wide += std::string{c, '\0'};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_home / "XDG_DATA_HOME", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string bytes = file_text(it->path());
        if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos)
            return true;
    }
    return false;
}

TEST(BigPicture, ChangedSettingOutlivesAKilledWebProcessAndARestart) {
    const char* const stored = "JSON.parse(localStorage.getItem('tessaline-settings') || '{}')";
    {
        OpenShell s;
        const pid_t web = newest_web_process();
        ASSERT_GT(web, 0);
        // The dithering and the BAT size chosen, and a curve point dragged and let go
        // outside the curve.
        const PageResult changed = s.run(R"(
            const mode = document.getElementById('dither-mode');
            mode.value = 'ordered';
            mode.dispatchEvent(new Event('change', {bubbles: true}));
            const bat = document.getElementById('bat-size');
            bat.value = '64x32';
            bat.dispatchEvent(new Event('change', {bubbles: true}));
            const canvas = document.getElementById('curve-canvas');
            const box = canvas.getBoundingClientRect();
            const at = (x, y) => ({clientX: box.left + x * box.width / 256,
                                   clientY: box.top + (255 - y) * box.height / 256, bubbles: true});
            canvas.dispatchEvent(new MouseEvent('mousedown', at(128, 128)));
            canvas.dispatchEvent(new MouseEvent('mousemove', at(128, 200)));
            window.dispatchEvent(new MouseEvent('mouseup', at(128, 300)));
            return state.curvePoints[4].y;)");
        ASSERT_TRUE(changed.ok) << changed.error;
        ASSERT_GT(changed.value.get<double>(), 190);
        // The web process hands each change on at once, but a kill in the same
        // instant may come first: the change must have left it before the kill.
        // It has once the storage on disk holds it, which also lets the restart
        // below read it whatever the first shell's processes do as they end.
        ASSERT_TRUE(spin_until([] { return stored_on_disk("ordered") && stored_on_disk("64x32"); }))
            << "the changed settings never reached the page's storage";
        ASSERT_EQ(::kill(web, SIGKILL), 0);
        ASSERT_TRUE(spin_until([&] {
            const pid_t now = newest_web_process();
            return now != web && now > 0 &&
                   page_run(s.view(),
                            "return location.protocol === 'app:' && document.readyState === "
                            "'complete' && !!window.shell;",
                            2000)
                           .value == true;
        })) << "the page did not come back";
        const PageResult back = s.run(std::string("const saved = ") + stored +
                                      "; return [document.getElementById('dither-mode').value,"
                                      " saved.ditherMode, saved.curvePoints[4].y, saved.batSize];");
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_EQ(back.value[0], "ordered");
        EXPECT_EQ(back.value[1], "ordered");
        EXPECT_GT(back.value[2].get<double>(), 190);
        EXPECT_EQ(back.value[3], "64x32");
    }
    OpenShell restarted;
    const PageResult after = restarted.run(
        std::string("const saved = ") + stored +
        "; return [document.getElementById('dither-mode').value, state.curvePoints[4].y,"
        " document.getElementById('bat-size').value];");
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.value[0], "ordered");
    EXPECT_GT(after.value[1].get<double>(), 190);
    EXPECT_EQ(after.value[2], "64x32");
}

}  // namespace
