// The page's layout in the program's own webview at the window's default and
// smallest sizes: what must keep one line, and what must not move as the pointer
// moves or an editor opens, measured from the laid-out page.
#include <string>
#include <utility>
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
        "); $('dither-seed').value = String(SEED_MODULUS - 1);"
        " $('dither-seed').dispatchEvent(new Event('change'));"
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
        ASSERT_TRUE(spin_until([&] { return s.run("return innerWidth;").value == width; }));
        page_drawn(s.view());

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

// Every control of the tool bars under the views, each brought into sight as the
// user would (the page scrolled, a tool bar scrolled sideways): the failures, as
// "id: reason". With `fits`, no tool bar may need its sideways scroll.
std::string unreachable_tools(bool fits) {
    return std::string(R"(
        const fits = )") +
           (fits ? "true" : "false") + R"(;
        const failures = [];
        const shown = (e) => e.getClientRects().length > 0;
        for (const bar of document.querySelectorAll('.viewer__tools .editor-tools.is-visible')) {
          if (fits && bar.scrollWidth > bar.clientWidth) failures.push(bar.id + ': scrolls sideways');
        }
        const controls = Array.from(document.querySelectorAll(
          '.viewer__tools button, .viewer__tools input, .viewer__tools select')).filter(shown);
        for (const e of controls) {
          e.scrollIntoView({block: 'center', inline: 'nearest'});
          const b = e.getBoundingClientRect();
          const name = e.id || e.title || e.textContent;
          // Inside the client box of the bar that scrolls it: not under its scroll bar.
          const bar = e.closest('.editor-tools');
          if (bar) {
            const c = bar.getBoundingClientRect();
            const top = c.top + bar.clientTop, left = c.left + bar.clientLeft;
            if (b.top < top - 0.5 || b.bottom > top + bar.clientHeight + 0.5 ||
                b.left < left - 0.5 || b.right > left + bar.clientWidth + 0.5)
              failures.push(name + ': outside the visible part of its bar');
          }
          const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          if (!hit || !(hit === e || e.contains(hit) || hit.contains(e) && hit.tagName === 'LABEL'))
            failures.push(name + ': covered by ' + (hit ? hit.id || hit.className || hit.tagName : 'nothing'));
        }
        return failures;)";
}

// The centre of group button g in the page, once brought into sight.
std::pair<double, double> group_button_centre(const OpenShell& s, int g) {
    const PageResult r =
        s.run("const e = document.querySelector('.pg-group-btn[data-group=\"" + std::to_string(g) +
              "\"]'); e.scrollIntoView({block: 'center', inline: 'nearest'});"
              " const b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + "
              "b.height / 2];");
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {0, 0};
    return {r.value[0].get<double>(), r.value[1].get<double>()};
}

// The tool bars under the views at the default and the smallest window: every tool
// can be brought into sight and pointed at, and each of the sixteen group buttons
// takes a real click, the second row of eight as the first.
TEST(PageLayout, EveryToolTakesItsClickAtTheDefaultAndTheSmallestWindow) {
    const fs::path picture = picture_in(fresh_dir("tools"));
    OpenShell s;
    ASSERT_TRUE(
        s.run("await showSourcePicture(" + Json(picture.string()).dump() + "); return true;").ok);
    for (const auto& [width, height] : {std::pair{1400, 920}, {900, 600}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        gtk_window_resize(s.window(), width, height);
        ASSERT_TRUE(spin_until([&] { return s.run("return innerWidth;").value == width; }));
        page_drawn(s.view());
        for (const char* editor : {"toggleMaskEditing(true)", "togglePaletteGroupsEditing(true)"}) {
            SCOPED_TRACE(editor);
            const PageResult r = s.run(std::string(editor) + "; toggleTileEditing(true); " +
                                       unreachable_tools(width >= 1400));
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.value, Json::array());
        }
        // From the last group back to the first, so that each click changes the choice.
        for (int g = 15; g >= 0; --g) {
            const auto [x, y] = group_button_centre(s, g);
            pointer_to(s.view(), x, y);
            press(s.view(), "click");  // its handler has run once the page has seen it
            const std::string chosen =
                "[state.paletteGroups.selectedGroup, Array.from(document.querySelectorAll("
                "'.pg-group-btn.is-selected'), (e) => Number(e.dataset.group))]";
            const Json expected = Json::array({g, Json::array({g})});
            EXPECT_EQ(s.run("return " + chosen + ";").value, expected) << "group " << g;
        }
        ASSERT_TRUE(
            s.run("togglePaletteGroupsEditing(false); toggleTileEditing(false); return true;").ok);
    }
}

}  // namespace
