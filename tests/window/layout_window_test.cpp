// The page's layout in the program's own webview at the window's default and
// smallest sizes: what must keep one line, and what must not move as the pointer
// moves or an editor opens, measured from the laid-out page.
#include <string>
#include <vector>

#include "window_harness.hpp"

namespace fs = std::filesystem;
using tess::Json;

namespace {

// Boxes and one-line checks, all read in one script so that they describe one layout.
constexpr const char* MEASURE = R"(
    const box = (e) => { const b = e.getBoundingClientRect(); return {top: b.top, bottom: b.bottom, height: b.height, width: b.width}; };
    const shown = (e) => e.getClientRects().length > 0;
    // Elements taller than one line of their own text.
    const wrapped = Array.from(document.querySelectorAll(
        '.field__label, .check, .editor-tools__caption, .viewer__title, #curve-info, .btn'))
      .filter(shown)
      .filter((e) => {
        const s = getComputedStyle(e);
        const inner = e.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
        return e.textContent.trim() !== '' && inner > parseFloat(s.lineHeight) * 1.5;
      })
      .map((e) => e.id || e.textContent.trim());
    // The row a tool bar's items stand in: their vertical centres.
    const centres = (selector) => Array.from(document.querySelectorAll(selector)).filter(shown)
      .map((e) => { const b = e.getBoundingClientRect(); return b.top + b.height / 2; });
    const seed = $('dither-seed');
    const s = getComputedStyle(seed);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = s.font;
    return {
      wrapped,
      seedText: ctx.measureText(seed.value).width,
      seedRoom: seed.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),
      sliders: [box($('output-width-tiles')), box($('output-height-tiles'))],
      band: box(document.querySelector('.settings')),
      first: box(document.querySelector('.settings__group')),
      curve: box(document.querySelector('.settings__group--curve')),
      histogram: box(document.querySelector('.settings__group--histogram')),
      view: box($('input-canvas')),
      switches: centres('#mask-toggle, #palette-groups-toggle, .viewer__panel--input .viewer__zoom'),
      tools: centres('#mask-tools.is-visible > *, #palette-groups-tools.is-visible > *'),
      pageWidth: document.documentElement.scrollWidth,
      width: innerWidth,
    };)";

// The pointer over the curve canvas at (x, y) of its 256 x 256 pixels.
std::string pointer_over_curve(int x, int y) {
    return "const c = $('curve-canvas'), b = c.getBoundingClientRect();"
           " c.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: b.left + " +
           std::to_string(x) + ", clientY: b.top + " + std::to_string(y) + "})); return true;";
}

fs::path picture_in(const fs::path& dir) {
    const fs::path path = dir / "picture.png";
    write_picture(path, "png");
    return path;
}

double spread(const Json& values) {
    double lo = 1e9, hi = -1e9;
    for (const Json& v : values) {
        lo = std::min(lo, v.get<double>());
        hi = std::max(hi, v.get<double>());
    }
    return values.empty() ? 0 : hi - lo;
}

TEST(PageLayout, NothingWrapsOrMovesAtTheDefaultAndTheSmallestWindow) {
    const fs::path picture = picture_in(fresh_dir("layout"));
    OpenShell s;
    // The widest values each field can show: the largest seed, the largest output.
    const PageResult ready = s.run(
        "await showSourcePicture(" + Json(picture.string()).dump() +
        "); state.seed = SEED_MODULUS - 1; showSeed();"
        " $('bat-size').value = '128x64'; updateSizeConstraints();"
        " for (const [id, v] of [['output-width-tiles', '128'], ['output-height-tiles', '64']]) {"
        "   $(id).value = v; $(id).dispatchEvent(new Event('input')); }"
        " return [$('dither-seed').value, $('output-width-value').textContent];");
    ASSERT_TRUE(ready.ok) << ready.error;
    ASSERT_EQ(ready.value, Json::array({"9007199254740990", "128 (1024 px)"}));

    // 1200 px: the band no longer holds its five groups in one row.
    for (const auto& [width, height] : {std::pair{1400, 920}, {1200, 920}, {900, 600}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        gtk_window_resize(s.window(), width, height);
        ASSERT_TRUE(spin_until([&] { return s.run("return innerWidth;").value == width; }, 10000));
        settle(300);

        std::vector<Json> seen;
        for (const char* editor : {"toggleMaskEditing(true)", "togglePaletteGroupsEditing(true)"}) {
            SCOPED_TRACE(editor);
            for (const auto& [x, y] : {std::pair{255, 0}, {0, 255}, {128, 128}}) {
                ASSERT_TRUE(s.run(std::string(editor) + "; " + pointer_over_curve(x, y)).ok);
                const PageResult m = s.run(MEASURE);
                ASSERT_TRUE(m.ok) << m.error;
                seen.push_back(m.value);
            }
            const Json& m = seen.back();
            EXPECT_EQ(m["wrapped"], Json::array()) << "not on one line";
            EXPECT_LE(m["seedText"].get<double>(), m["seedRoom"].get<double>())
                << "the seed is cut off";
            EXPECT_EQ(m["sliders"][0], m["sliders"][1]) << "the size sliders are out of line";
            EXPECT_LE(spread(m["switches"]), 1.0) << m["switches"];
            EXPECT_GE(m["tools"].size(), 10u);
            EXPECT_LE(spread(m["tools"]), 1.0) << "the editor's tools wrap: " << m["tools"];
            // The curve and the histogram share a row; at the default size the
            // whole band is that one row.
            EXPECT_EQ(m["histogram"]["top"], m["curve"]["top"]);
            if (width >= 1400) {
                EXPECT_EQ(m["curve"]["top"], m["first"]["top"]);
            }
            EXPECT_LE(m["pageWidth"], m["width"]) << "the page runs off to the side";
            EXPECT_GE(m["view"]["height"].get<double>(), 300);
        }
        // Neither the pointer over the curve nor the choice of editor moves anything.
        const Json curve = seen.front()["curve"];
        for (const Json& m : seen) {
            EXPECT_EQ(m["band"], seen.front()["band"]);
            EXPECT_EQ(m["curve"], curve);
            EXPECT_EQ(m["view"], seen.front()["view"]);
        }
        ASSERT_TRUE(s.run("togglePaletteGroupsEditing(false); return true;").ok);
    }
}

}  // namespace
