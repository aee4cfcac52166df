// The page in the program's own webview, driven as a person drives it: pointer and
// key events go through the X server (xdotool), so they take the real GTK and
// WebKit path, and what the user sees is read back from snapshots of the view.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../../bench/photo_like.hpp"
#include "../common/profiled_pictures.hpp"
#include "shell/window/window_state.hpp"
#include "window_harness.hpp"

// From gdk/gdkx.h, which cannot be included here: X11's macros (None, Bool) break
// GoogleTest's headers.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace fs = std::filesystem;
using tess::Json;

namespace {

// ---- pictures -------------------------------------------------------------

void save_picture(const tess::Picture& pic, const fs::path& path, const char* type) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(pic.width),
                                       static_cast<int>(pic.height));
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (std::uint32_t y = 0; y < pic.height; ++y)
        for (std::uint32_t x = 0; x < pic.width; ++x)
            std::copy_n(pic.pixel(x, y), 3, pixels + y * stride + x * 3);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr));
    g_object_unref(pixbuf);
}

constexpr std::array<std::uint8_t, 3> MARKER = {255, 0, 255};
constexpr std::array<int, 3> VIEW_BACKGROUND = {0x0d, 0x10, 0x16};

// The photo-like picture with a magenta block in its bottom-right corner, so that
// a view showing only part of it is told from one showing all of it.
fs::path photo_with_marker(const fs::path& dir, std::uint32_t w, std::uint32_t h) {
    tess::Picture pic = bench::photo_like(w, h);
    for (std::uint32_t y = h - h / 8; y < h; ++y)
        for (std::uint32_t x = w - w / 8; x < w; ++x)
            std::copy_n(MARKER.data(), 3, pic.pixel(x, y));
    const fs::path path = dir / "photo.jpg";
    save_picture(pic, path, "jpeg");
    return path;
}

// 12 x 9 pixels, red and blue in turn.
fs::path checker_picture(const fs::path& dir) {
    tess::Picture pic(12, 9);
    for (std::uint32_t y = 0; y < 9; ++y)
        for (std::uint32_t x = 0; x < 12; ++x) {
            std::uint8_t* p = pic.pixel(x, y);
            p[0] = (x + y) % 2 ? 255 : 0;
            p[1] = 0;
            p[2] = (x + y) % 2 ? 0 : 255;
        }
    const fs::path path = dir / "checker.png";
    save_picture(pic, path, "png");
    return path;
}

fs::path uniform_picture(const fs::path& dir, std::uint8_t level) {
    tess::Picture pic(64, 64);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t* p = pic.pixel(x, y);
            p[0] = p[1] = p[2] = level;
        }
    const fs::path path = dir / "grey.png";
    save_picture(pic, path, "png");
    return path;
}

using Rgb = std::array<int, 3>;

int distance(const Rgb& a, const Rgb& b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// ---- the page -------------------------------------------------------------

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    double cx() const { return x + w / 2; }
    double cy() const { return y + h / 2; }
};

Box box_of(const OpenShell& s, const std::string& selector) {
    const PageResult r = s.run("const e = document.querySelector(" + Json(selector).dump() +
                               "); if (!e) return null; const b = e.getBoundingClientRect();"
                               " return [b.x, b.y, b.width, b.height];");
    EXPECT_TRUE(r.ok && r.value.is_array()) << selector << ": " << r.error;
    if (!r.value.is_array()) return {};
    return {r.value[0], r.value[1], r.value[2], r.value[3]};
}

void run_ok(const OpenShell& s, const std::string& body) {
    const PageResult r = s.run(body);
    ASSERT_TRUE(r.ok) << r.error << "\n" << body;
}

// A picture's place in its view: what a pan changes.
struct Placed {
    Box view, picture;
    std::pair<double, double> offset() const { return {picture.x - view.x, picture.y - view.y}; }
};

Placed placed(const OpenShell& s, const std::string& view, const std::string& picture) {
    return {box_of(s, view), box_of(s, picture)};
}

// Notes each breach of the page's content security policy from now on.
void watch_policy(const OpenShell& s) {
    run_ok(s,
           "window.policyBreaches = []; document.addEventListener('securitypolicyviolation',"
           " e => policyBreaches.push(e.violatedDirective + ' ' + e.blockedURI)); return true;");
}

Json policy_breaches(const OpenShell& s) {
    return s.run("return window.policyBreaches;").value;
}

// Shows a picture in the source view and converts it, as the buttons would.
void show_and_convert(const OpenShell& s, const fs::path& picture) {
    run_ok(s, "await showSourcePicture(" + Json(picture.string()).dump() + "); return true;");
    run_ok(s, "await runConversion(); return true;");
    ASSERT_TRUE(wait_page(s, "state.originalImageData && !state.isConverting"));
}

// ---- the X server ---------------------------------------------------------

std::string x_window(const OpenShell& s) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(s.window()))));
}

// A click through the X server on the centre of the element, brought into sight
// first, once the page has seen it.
void click_on(const OpenShell& s, const std::string& selector, int button = 1) {
    run_ok(s, "document.querySelector(" + Json(selector).dump() +
                  ").scrollIntoView({block: 'nearest', inline: 'nearest', behavior: 'instant'});"
                  " return true;");
    const Box b = box_of(s, selector);
    pointer_to(s.view(), b.cx(), b.cy());
    press(s.view(), "click", button);
}

// `button` clicked, and `file` chosen in the real file chooser that it opens.
void choose_through(const OpenShell& s, const std::string& button, const fs::path& file) {
    click_on(s, button);
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr) << "no file chooser";
    choose_file(chooser, file);
}

// "Open image" clicked, the picture chosen in the real file chooser, shown once loaded.
void open_through_chooser(const OpenShell& s, const fs::path& picture) {
    choose_through(s, "#open-image", picture);
}

// GTK's colour chooser that the webview opens for a colour control, once mapped.
GtkColorChooser* wait_for_color_chooser() {
    GtkColorChooser* found = nullptr;
    spin_until([&] {
        const auto choosers =
            mapped_windows([](GtkWindow* w) { return GTK_IS_COLOR_CHOOSER_DIALOG(w); });
        found = choosers.empty() ? nullptr : GTK_COLOR_CHOOSER(choosers.back());
        return found != nullptr;
    });
    return found;
}

Rgb chooser_color(GtkColorChooser* chooser) {
    GdkRGBA rgba;
    gtk_color_chooser_get_rgba(chooser, &rgba);
    return {static_cast<int>(std::lround(rgba.red * 255)),
            static_cast<int>(std::lround(rgba.green * 255)),
            static_cast<int>(std::lround(rgba.blue * 255))};
}

// ---- snapshots ------------------------------------------------------------

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xAARRGGBB
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            ADD_FAILURE() << x << "," << y << " lies outside the snapshot";
            return {-255, -255, -255};
        }
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
        return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                static_cast<int>(p & 0xFF)};
    }
    Rgb at(double x, double y) const {
        return at(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
    }
};

// What the view shows, from WebKit's own rendering of the visible region.
Shot snapshot(WebKitWebView* view) {
    struct Wait {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto wait = std::make_shared<Wait>();
    page_drawn(view);
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Wait>> holder(
                static_cast<std::shared_ptr<Wait>*>(data));
            (*holder)->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            (*holder)->done = true;
        },
        new std::shared_ptr<Wait>(wait));
    EXPECT_TRUE(spin_until([&] { return wait->done; }));
    Shot shot;
    if (!wait->surface) {
        ADD_FAILURE() << "no snapshot";
        return shot;
    }
    cairo_surface_flush(wait->surface);
    shot.width = cairo_image_surface_get_width(wait->surface);
    shot.height = cairo_image_surface_get_height(wait->surface);
    const int stride = cairo_image_surface_get_stride(wait->surface);
    const unsigned char* data = cairo_image_surface_get_data(wait->surface);
    shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y)
        std::copy_n(reinterpret_cast<const std::uint32_t*>(data + y * stride), shot.width,
                    shot.pixels.begin() + static_cast<std::ptrdiff_t>(y) * shot.width);
    cairo_surface_destroy(wait->surface);
    return shot;
}

// The view's pixels as the X server holds them now: all of them, or `w` x `h`
// from the view's top left corner.
Shot window_pixels(WebKitWebView* view, int w = 0, int h = 0) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    Shot shot;
    shot.width = w ? w : gtk_widget_get_allocated_width(widget);
    shot.height = h ? h : gtk_widget_get_allocated_height(widget);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(gtk_widget_get_window(top), x, y, shot.width, shot.height);
    if (!pixbuf) {
        ADD_FAILURE() << "the window's pixels could not be read";
        return {};
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
    for (int row = 0; row < shot.height; ++row)
        for (int col = 0; col < shot.width; ++col) {
            const guchar* p = pixels + row * stride + col * channels;
            shot.pixels[static_cast<std::size_t>(row) * shot.width + col] =
                0xFF000000u | (p[0] << 16) | (p[1] << 8) | p[2];
        }
    g_object_unref(pixbuf);
    return shot;
}

// A small mark of a new colour in the page's corner tells when the screen has
// caught up with the page: WebKit's snapshot paints the page afresh, while the
// screen is what the user sees, stale layers included.
constexpr const char* FRAME_MARK =
    "let m = document.getElementById('frame-mark'); if (!m) { m = document.createElement('div');"
    " m.id = 'frame-mark'; document.body.appendChild(m); Object.assign(m.style, {position:"
    " 'fixed', left: '0', top: '0', width: '6px', height: '6px', zIndex: '2147483647',"
    " pointerEvents: 'none'}); }";

Rgb next_mark() {
    static int round = 0;
    ++round;
    return {(round * 53) % 256, 255 - (round * 29) % 256, 77};
}

std::string css(const Rgb& c) {
    return "'rgb(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
           std::to_string(c[2]) + ")'";
}

// The view's pixels once the screen shows `mark`: checked after each frame that
// GTK paints, as the page's frames reach the window.
Shot screen_with_mark(const OpenShell& s, const Rgb& mark) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(s.window()));
    int painted = 0, checked = -1;
    const gulong id =
        g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &painted);
    const bool caught_up = spin_until([&] {
        if (painted == checked) return false;
        checked = painted;
        const Shot corner = window_pixels(s.view(), 3, 3);
        return corner.width == 3 && distance(corner.at(2, 2), mark) <= 1;
    });
    g_signal_handler_disconnect(clock, id);
    EXPECT_TRUE(caught_up) << "the screen did not show the page's latest frame";
    return window_pixels(s.view());
}

// What the screen shows of the view, the page's latest frame included.
Shot screen_shot(const OpenShell& s) {
    const Rgb mark = next_mark();
    run_ok(s, std::string(FRAME_MARK) + " m.style.background = " + css(mark) + "; return true;");
    return screen_with_mark(s, mark);
}

// The window made `width` x `height` from outside, as a window manager would, and
// the screen once it shows the page's next frame after its resize event. Nothing
// is asked of the page until then: a script's question would bring the page's
// layout up to date on its own; the mark is set from the page's resize handler.
Shot resized_screen(const OpenShell& s, int width, int height) {
    const Rgb mark = next_mark();
    run_ok(s, std::string(FRAME_MARK) + " window.resizeMark = [" + std::to_string(width) + ", " +
                  std::to_string(height) + ", " + css(mark) +
                  "]; if (!window.markOnResize) { window.markOnResize = true;"
                  " addEventListener('resize', () => { const [w, h, mark] = resizeMark;"
                  " if (innerWidth === w && innerHeight === h) requestAnimationFrame(() => {"
                  " document.getElementById('frame-mark').style.background = mark; }); }); }"
                  " return true;");
    xdo("windowsize " + x_window(s) + " " + std::to_string(width) + " " + std::to_string(height));
    return screen_with_mark(s, mark);
}

// A snapshot with the places of a view and its picture; taken again while the page
// scrolls (hovering a tile scrolls its palette card into view, smoothly).
struct Look {
    Placed at;
    Shot shot;
    Rgb in_view(double fx, double fy) const {
        return shot.at(at.view.x + at.view.w * fx, at.view.y + at.view.h * fy);
    }
};

Look look(const OpenShell& s, const std::string& view, const std::string& picture) {
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (;;) {
        const Placed first = placed(s, view, picture);
        Shot shot = snapshot(s.view());
        const Placed then = placed(s, view, picture);
        if ((first.view.y == then.view.y && first.picture.y == then.picture.y) ||
            g_get_monotonic_time() > end)
            return {then, std::move(shot)};
    }
}

// Output pixels every `step` pixels of the 256-pixel output, as the state holds
// them, against what a shot shows where `place` puts each (nowhere: not compared).
// Gives the numbers compared and differing.
using Point = std::pair<double, double>;
std::pair<int, int> compare_output_samples(
    const OpenShell& s, const Shot& shot, int step,
    const std::function<std::optional<Point>(int, int)>& place) {
    const PageResult pixels = s.run(
        "const d = state.originalImageData.data, out = [];"
        " for (let y = 4; y < 256; y += " +
        std::to_string(step) +
        ")"
        " for (let x = 4; x < 256; x += " +
        std::to_string(step) +
        ") {"
        " const i = (y * 256 + x) * 4; out.push([x, y, d[i], d[i + 1], d[i + 2]]); }"
        " return out;");
    EXPECT_TRUE(pixels.ok) << pixels.error;
    int compared = 0, differing = 0;
    for (const Json& p : pixels.value) {
        const std::optional<Point> at = place(p[0].get<int>(), p[1].get<int>());
        if (!at) continue;
        ++compared;
        if (distance(shot.at(at->first, at->second), Rgb{p[2], p[3], p[4]}) > 2) ++differing;
    }
    return {compared, differing};
}

// Each test starts from the configured window; the page's stored settings may differ.
struct PageWindow : ::testing::Test {
    void SetUp() override {
        fs::remove(tess::window_state_path(app_context()));
        // A dialog that an earlier test left open would take this test's pointer.
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
                const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
                std::fprintf(stderr, "closing a dialog left open: %s\n", title ? title : "");
                gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
            }
        g_list_free(windows);
        EXPECT_TRUE(spin_until([] {
            return mapped_windows([](GtkWindow* w) { return GTK_IS_DIALOG(w); }).empty();
        })) << "a dialog stayed open";
    }
};

// ---- tests ----------------------------------------------------------------

TEST_F(PageWindow, RightClickThenMovesDoNotPanEitherView) {
    const fs::path dir = fresh_dir("page right click");
    const fs::path photo = photo_with_marker(dir, 320, 240);
    OpenShell s;
    run_ok(s, "$('zoom-input').value = '2'; $('zoom-output').value = '2'; return true;");
    show_and_convert(s, photo);

    for (const std::string view : {"input", "output"}) {
        SCOPED_TRACE(view);
        const std::string canvas = view == "input" ? "#input-canvas" : "#output-canvas";
        const std::string picture = view == "input" ? "#source-image" : "#output-image-canvas";
        const Look before = look(s, canvas, picture);
        const Box& at = before.at.view;

        pointer_to(s.view(), at.cx(), at.cy());
        press(s.view(), "click", 3);
        page_keys(s.view(), "Escape");  // would close a menu if one had opened
        for (int step = 1; step <= 4; ++step)
            pointer_to(s.view(), at.cx() + 25 * step, at.cy() + 15 * step);

        const Look after = look(s, canvas, picture);
        EXPECT_EQ(after.at.offset(), before.at.offset()) << "the picture was panned";
        EXPECT_EQ(s.run("return state.drag." + view + ".isDragging;").value, false);
        for (const auto& [fx, fy] : {std::pair{0.3, 0.3}, {0.5, 0.5}, {0.7, 0.6}})
            EXPECT_LE(distance(after.in_view(fx, fy), before.in_view(fx, fy)), 2)
                << "the view shows something else at " << fx << "," << fy;

        // An ordinary drag still pans, by the pointer's movement.
        const auto drag = [&](double dx, double dy) {
            const Box from = box_of(s, canvas);
            pointer_to(s.view(), from.cx(), from.cy());
            press(s.view(), "mousedown");
            pointer_to(s.view(), from.cx() + dx / 2, from.cy() + dy / 3);
            pointer_to(s.view(), from.cx() + dx, from.cy() + dy);
            press(s.view(), "mouseup");
        };
        drag(40, 30);
        const Box from = box_of(s, canvas);
        pointer_to(s.view(), from.cx() + 90, from.cy() + 50);
        const auto [dx, dy] = placed(s, canvas, picture).offset();
        EXPECT_EQ(std::make_pair(dx - before.at.offset().first, dy - before.at.offset().second),
                  std::make_pair(40.0, 30.0));
        drag(-40, -30);  // back where it was
        EXPECT_EQ(placed(s, canvas, picture).offset(), before.at.offset());
    }

    // The tile editor's own menu still opens on a right click, and nothing pans.
    click_on(s, "#tile-editor-toggle");
    const Placed out = placed(s, "#output-canvas", "#output-image-canvas");
    pointer_to(s.view(), out.view.x + out.view.w * 0.4, out.view.y + out.view.h * 0.4);
    press(s.view(), "click", 3);
    EXPECT_EQ(s.run("return $('tile-context-menu').classList.contains('is-visible');").value, true);
    for (int step = 1; step <= 3; ++step)
        pointer_to(s.view(), out.view.x + out.view.w * 0.4 + 30 * step, out.view.y + 20 * step);
    EXPECT_EQ(placed(s, "#output-canvas", "#output-image-canvas").offset(), out.offset());
}

TEST_F(PageWindow, ColorZeroSwatchOpensTheChooserAndTakesItsColor) {
    OpenShell s;
    run_ok(s, R"(
        $('color0-mode').value = 'auto';
        $('background-color').value = '#102030';
        updateColor0Preview();
        clearProjectDirty();
        return true;)");

    // The swatch asks for the chooser on the strength of the click, which a script
    // run in the page meanwhile would take away: the chooser alone is waited for.
    const auto click_swatch = [&] {
        const Box b = box_of(s, "#color0-preview");
        pointer_to(s.view(), b.cx(), b.cy());
        xdo("click 1");
    };
    click_swatch();
    GtkColorChooser* chooser = wait_for_color_chooser();
    ASSERT_NE(chooser, nullptr) << "the swatch opened no chooser";
    EXPECT_EQ(chooser_color(chooser), (Rgb{0x10, 0x20, 0x30}));
    const GdkRGBA picked = {0x33 / 255.0, 0x99 / 255.0, 0xCC / 255.0, 1.0};
    gtk_color_chooser_set_rgba(chooser, &picked);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_OK);
    ASSERT_TRUE(wait_page(s, "state.fixedColor0 === '#3399CC'"))
        << s.run("return state.fixedColor0;").value;
    const PageResult r = s.run(R"(
        return {mode: $('color0-mode').value, background: $('background-color').value,
                title: $('color0-preview').title, dirty: state.projectDirty,
                stored: JSON.parse(localStorage.getItem(SETTINGS_KEY)).fixedColor0,
                controls: document.querySelectorAll('input[type=color]').length};)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json({{"mode", "fixed"},
                             {"background", "#3399cc"},
                             {"title",
                              "Couleur 0 fix\xC3\xA9"
                              "e: #3399CC"},
                             {"dirty", true},
                             {"stored", "#3399CC"},
                             {"controls", 1}}));
    const Box swatch = box_of(s, "#color0-preview");
    EXPECT_LE(distance(snapshot(s.view()).at(swatch.cx(), swatch.cy()), Rgb{0x33, 0x99, 0xCC}), 1);

    // Opened again it holds the new colour; cancelling changes nothing.
    click_swatch();
    chooser = wait_for_color_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser_color(chooser), (Rgb{0x33, 0x99, 0xCC}));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    // The chooser's answer goes to the page ahead of this script, on the same channel,
    // and whatever it starts runs before the page's next turn.
    EXPECT_EQ(s.run("await new Promise(resolve => setTimeout(resolve, 0));"
                    " return [state.fixedColor0, $('background-color').value];")
                  .value,
              Json::array({"#3399CC", "#3399cc"}));
    // The page stores its settings on closing: leave colour 0 as it was for the next tests.
    run_ok(s,
           "$('color0-mode').value = 'auto'; $('background-color').value = '#000000';"
           " updateColor0Preview(); return true;");
}

TEST_F(PageWindow, SourcePictureFitsItsViewAfterTheWindowShrinksAndGrows) {
    const fs::path dir = fresh_dir("page fit");
    const fs::path photo = photo_with_marker(dir, 1200, 900);
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 1000);
    run_ok(s, "$('zoom-input').value = '1'; return true;");
    open_through_chooser(s, photo);
    ASSERT_TRUE(wait_page(s,
                          "$('source-image') && $('source-image').complete &&"
                          " $('source-image').naturalWidth === 1200"));
    screen_shot(s);

    // Made smaller, then larger again, as a window manager would.
    for (const auto& [small, large] :
         {std::pair{std::pair{900, 600}, std::pair{1400, 1000}}, {{1000, 650}, {1800, 1060}}}) {
        const auto [width, height] = large;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        resized_screen(s, small.first, small.second);
        const Shot seen = resized_screen(s, width, height);
        const PageResult inner = s.run(
            "const v = $('input-canvas'); return [v.clientWidth, v.clientHeight, "
            "window.innerWidth];");
        ASSERT_EQ(inner.value[2], width);
        const Box pic = box_of(s, "#source-image");
        // As large as the view allows, at the picture's own ratio.
        const double scale =
            std::min(inner.value[0].get<double>() / 1200, inner.value[1].get<double>() / 900);
        EXPECT_NEAR(pic.w, 1200 * scale, 1.0);
        EXPECT_NEAR(pic.h, 900 * scale, 1.0);
        ASSERT_LE(pic.y + pic.h, seen.height) << "the view lies below the fold";
        // The screen shows all of it: the corner marker at the bottom right, sky at
        // the top left, and the picture's other corners.
        const Rgb marker = {MARKER[0], MARKER[1], MARKER[2]};
        EXPECT_LE(distance(seen.at(pic.x + pic.w * 0.97, pic.y + pic.h * 0.97), marker), 40);
        EXPECT_GT(distance(seen.at(pic.x + pic.w * 0.05, pic.y + pic.h * 0.05), marker), 100);
        for (const auto& [fx, fy] : {std::pair{0.97, 0.03}, {0.03, 0.97}})
            EXPECT_GT(distance(seen.at(pic.x + pic.w * fx, pic.y + pic.h * fy), VIEW_BACKGROUND),
                      40)
                << "nothing of the picture shows at " << fx << "," << fy;
    }

    // A tiny picture fills its view like any other, its pixels sharp blocks up to
    // their edges. Zoomed in, the compositor scales the view's layer and blends
    // the zoom's width of screen pixels at each edge, as for any picture.
    run_ok(s, "await showSourcePicture(" + Json(checker_picture(dir).string()).dump() +
                  "); return true;");
    for (const int zoom : {1, 3}) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        run_ok(s, "$('zoom-input').value = '" + std::to_string(zoom) +
                      "'; applyZoom('input'); return true;");
        const PageResult inner =
            s.run("const v = $('input-canvas'); return [v.clientWidth, v.clientHeight];");
        const Box view = box_of(s, "#input-canvas"), pic = box_of(s, "#source-image");
        const double fitted =
            std::min(inner.value[0].get<double>() / 12, inner.value[1].get<double>() / 9);
        ASSERT_NEAR(pic.w, 12 * fitted * zoom, 1.0);
        ASSERT_NEAR(pic.h, 9 * fitted * zoom, 1.0);
        const double block = pic.w / 12;
        int compared = 0, blurred = 0;
        // The new picture may be decoded after the frame that first shows its box.
        const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        for (bool first = true; first || (blurred > 0 && g_get_monotonic_time() < end);
             first = false) {
            const Shot seen = screen_shot(s);
            compared = blurred = 0;
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 12; ++x) {
                    const Rgb color = (x + y) % 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
                    const double edge = zoom == 1 ? 1.5 : zoom + 1.5;
                    for (const double inside : {edge, block / 2, block - edge}) {
                        const double px = pic.x + block * x + inside,
                                     py = pic.y + block * y + inside;
                        if (px < view.x + 2 || py < view.y + 2 || px > view.x + view.w - 2 ||
                            py > view.y + view.h - 2)
                            continue;  // outside the view at this zoom
                        ++compared;
                        if (distance(seen.at(px, py), color) > 2) ++blurred;
                    }
                }
        }
        EXPECT_GT(compared, 20);
        EXPECT_EQ(blurred, 0) << "points that are not their pixel's color, of " << compared;
    }
}

// Largest change of shade between pixels `step` apart along one axis of a region.
struct Region {
    int left, top, right, bottom;
};

int largest_step(const Shot& shot, const Region& r, int dx, int dy) {
    int worst = 0;
    for (int y = r.top; y + dy < r.bottom; ++y)
        for (int x = r.left; x + dx < r.right; ++x)
            worst = std::max(worst, distance(shot.at(x, y), shot.at(x + dx, y + dy)));
    return worst;
}

double mean_red(const Shot& shot, const Region& r) {
    double sum = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) sum += shot.at(x, y)[0];
    return sum / ((r.right - r.left) * (r.bottom - r.top));
}

TEST_F(PageWindow, CrtOverlaysAreEvenOverTheWholeViewAtEveryZoom) {
    const fs::path dir = fresh_dir("page crt");
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 1000);
    ASSERT_EQ(s.run("return window.devicePixelRatio;").value, 1);
    watch_policy(s);
    run_ok(s, "$('crt-mode').value = 'none'; applyCrtMode('none'); return true;");
    show_and_convert(s, uniform_picture(dir, 0x92));  // one grey: the overlay alone varies
    run_ok(s,
           "$('output-canvas').scrollIntoView({block: 'nearest', behavior: 'instant'});"
           " clearProjectDirty(); return true;");

    for (const std::string mode : {"scanlines", "composite"}) {
        for (const int zoom : {1, 2, 3, 5, 8}) {
            SCOPED_TRACE(mode + " at zoom " + std::to_string(zoom));
            run_ok(s, "$('zoom-output').value = '" + std::to_string(zoom) +
                          "'; applyZoom('output'); $('crt-mode').value = '" + mode +
                          "'; applyCrtMode('" + mode +
                          "'); $('crt-overlay').style.display = '';"
                          " return true;");
            // The picture inside the view, away from the view's inner shadows.
            const Box view = box_of(s, "#output-canvas"), pic = box_of(s, "#output-image-canvas");
            const Region r = {static_cast<int>(std::ceil(std::max(view.x + 70, pic.x + 2))),
                              static_cast<int>(std::ceil(std::max(view.y + 70, pic.y + 2))),
                              static_cast<int>(std::min(view.x + view.w - 70, pic.x + pic.w - 2)),
                              static_cast<int>(std::min(view.y + view.h - 70, pic.y + pic.h - 2))};
            ASSERT_GT(r.right - r.left, 100);
            ASSERT_GT(r.bottom - r.top, 100);
            for (const auto& [source, shot] :
                 {std::pair{"snapshot", snapshot(s.view())}, {"screen", screen_shot(s)}}) {
                SCOPED_TRACE(source);
                // No seam between rows: at 1x a 1 px period of half-pixel lines is one
                // even shade. Along a row: even, or repeating with the 3 px stripes.
                EXPECT_LE(largest_step(shot, r, 0, 1), 3);
                EXPECT_LE(largest_step(shot, r, mode == "composite" ? 3 : 1, 0), 3);
                if (mode != "scanlines") continue;
                // An eighth darker than the picture alone (a quarter over half of each pixel).
                run_ok(s, "$('crt-overlay').style.display = 'none'; return true;");
                const Shot plain = snapshot(s.view());
                run_ok(s, "$('crt-overlay').style.display = ''; return true;");
                const Region centre = {
                    r.left + (r.right - r.left) / 2 - 20, r.top + (r.bottom - r.top) / 2 - 20,
                    r.left + (r.right - r.left) / 2 + 20, r.top + (r.bottom - r.top) / 2 + 20};
                const double base = mean_red(plain, centre);
                const double bloom = 0.03 * (255 - base * 0.875);
                EXPECT_NEAR(mean_red(shot, centre), base * 0.875 + bloom, 3.0);
            }
        }
    }
    run_ok(s, "$('crt-mode').value = 'none'; applyCrtMode('none'); return true;");
    EXPECT_EQ(policy_breaches(s), Json::array());
}

TEST_F(PageWindow, ConversionThroughTheRealChooserShowsThePictureAndItsPalettes) {
    const fs::path dir = fresh_dir("page conversion");
    const fs::path photo = photo_with_marker(dir, 640, 480);
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 1000);
    run_ok(s, R"(
        $('crt-mode').value = 'none'; applyCrtMode('none');
        $('zoom-output').value = '2';
        $('color0-mode').value = 'auto'; $('background-color').value = '#000000';
        updateColor0Preview();
        $('palette-count').value = '16'; $('dither-mode').value = 'none';
        $('bat-size').value = '32x32'; $('output-width-tiles').value = '32';
        $('output-height-tiles').value = '32'; updateSizeConstraints();
        return true;)");

    watch_policy(s);
    open_through_chooser(s, photo);
    ASSERT_TRUE(wait_page(s, "$('source-image') && $('source-image').naturalWidth === 640"));
    EXPECT_EQ(s.run("return $('input-meta').textContent;").value, photo.string());
    click_on(s, "#run-conversion");
    ASSERT_TRUE(wait_page(s, "state.originalImageData && !state.isConverting"))
        << s.run("return $('progress-text').textContent;").value;

    const PageResult shown = s.run(R"(
        return {meta: $('output-meta').textContent, canvas: [$('output-image-canvas').width,
                $('output-image-canvas').height], palettes: state.palettes.length,
                cards: document.querySelectorAll('#palettes-grid .palette-card').length,
                swatches: Array.from(document.querySelectorAll('#palettes-grid .palette-card'),
                                     card => card.querySelectorAll('.palette-swatch').length),
                summary: $('palette-summary').textContent,
                overlay: $('progress-overlay').classList.contains('is-visible')};)");
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(shown.value["meta"].get<std::string>().rfind("1024 tuiles (", 0), 0) << shown.value;
    EXPECT_EQ(shown.value["canvas"], Json::array({256, 256}));
    EXPECT_EQ(shown.value["palettes"], 16);
    EXPECT_EQ(shown.value["cards"], 16);
    EXPECT_EQ(shown.value["swatches"], Json(std::vector<int>(16, 16)));
    // The fitted 4:3 picture leaves the top and bottom bands of tiles empty.
    EXPECT_NE(shown.value["summary"].get<std::string>().find(
                  " palette(s) \xE2\x80\x94 768/1024 tuiles actives"),
              std::string::npos)
        << shown.value["summary"];
    EXPECT_EQ(shown.value["overlay"], false);

    // The output view shows the converted pixels, two screen pixels to each.
    run_ok(s,
           "$('output-canvas').scrollIntoView({block: 'nearest', behavior: 'instant'});"
           " return true;");
    const Box view = box_of(s, "#output-canvas"), pic = box_of(s, "#output-image-canvas");
    const Shot seen = snapshot(s.view());
    const auto [compared, differing] =
        compare_output_samples(s, seen, 9, [&](int px, int py) -> std::optional<Point> {
            const double x = pic.x + 2 * px + 1, y = pic.y + 2 * py + 1;
            if (x < view.x + 2 || y < view.y + 2 || x > view.x + view.w - 2 ||
                y > view.y + view.h - 2)
                return std::nullopt;  // outside the view at this zoom
            return Point{x, y};
        });
    EXPECT_GT(compared, 300);
    EXPECT_EQ(differing, 0) << "of " << compared;

    // Each palette card shows its colours.
    run_ok(s,
           "$('palettes-grid').scrollIntoView({block: 'start', behavior: 'instant'});"
           " return true;");
    const PageResult swatches = s.run(R"(
        return Array.from(document.querySelectorAll('#palettes-grid .palette-swatch'), el => {
            const b = el.getBoundingClientRect();
            return [b.x + b.width / 2, b.y + b.height / 2, el.style.backgroundColor];
        });)");
    ASSERT_TRUE(swatches.ok) << swatches.error;
    const Shot cards = snapshot(s.view());
    const PageResult colors = s.run("return state.palettes.flat();");
    ASSERT_EQ(swatches.value.size(), colors.value.size());
    int visible = 0;
    for (std::size_t i = 0; i < swatches.value.size(); ++i) {
        const double x = swatches.value[i][0], y = swatches.value[i][1];
        if (y >= cards.height) continue;
        ++visible;
        const std::string text = colors.value[i];
        const Rgb expected = {std::stoi(text.substr(1, 2), nullptr, 16),
                              std::stoi(text.substr(3, 2), nullptr, 16),
                              std::stoi(text.substr(5, 2), nullptr, 16)};
        EXPECT_LE(distance(cards.at(x, y), expected), 2) << "swatch " << i << " " << text;
    }
    EXPECT_GE(visible, 64);
    EXPECT_EQ(policy_breaches(s), Json::array());
}

// ---- what the status line says --------------------------------------------

// The status line as the page shows it: its text and kind, and whether it lies
// inside the window with its coloured edge on the screen.
struct StatusSeen {
    std::string text, kind;
    bool on_screen = false;
};

StatusSeen status_seen(const OpenShell& s) {
    const PageResult r = s.run(R"(
        const e = $('status-line'), b = e.getBoundingClientRect();
        const kind = ['is-ok', 'is-warning', 'is-error'].find(k => e.classList.contains(k)) || '';
        return {text: getComputedStyle(e).display === 'none' ? '' : e.textContent, kind,
                box: [b.x, b.y, b.width, b.height], inside: b.top >= 0 && b.bottom <= innerHeight};)");
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {};
    StatusSeen seen{r.value["text"], r.value["kind"]};
    if (!r.value["inside"].get<bool>() || seen.text.empty()) return seen;
    static const std::vector<std::pair<std::string, Rgb>> edges = {
        {"is-ok", {0x58, 0xd6, 0x8d}},
        {"is-warning", {0xf8, 0xb5, 0x00}},
        {"is-error", {0xec, 0x70, 0x63}}};
    const auto edge = std::find_if(edges.begin(), edges.end(),
                                   [&](const auto& e) { return e.first == seen.kind; });
    const Json& b = r.value["box"];
    const Shot shot = snapshot(s.view());
    seen.on_screen =
        edge != edges.end() &&
        distance(shot.at(b[0].get<double>() + 2, b[1].get<double>() + b[3].get<double>() / 2),
                 edge->second) <= 3;
    return seen;
}

// Clicks a button through the X server and waits until the status line shows something.
StatusSeen status_after_click(const OpenShell& s, const std::string& button) {
    run_ok(s, "clearStatus(); window.scrollTo(0, 0); return true;");
    click_on(s, button);
    EXPECT_TRUE(wait_page(s, "$('status-line').classList.contains('is-visible')")) << button;
    return status_seen(s);
}

// A folder in which nothing can be written: a read-only mount for root, who may
// write anywhere else, a folder without write permission for anyone else.
struct ReadOnlyFolder {
    fs::path path;
    bool mounted = false;
    explicit ReadOnlyFolder(const fs::path& at) : path(at) {
        fs::create_directories(path);
        if (::geteuid() == 0)
            mounted =
                std::system(
                    ("mount -t tmpfs -o ro,size=64k tmpfs '" + path.string() + "'").c_str()) == 0;
        else
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
    }
    bool usable() const { return mounted || ::geteuid() != 0; }
    ~ReadOnlyFolder() {
        if (mounted)
            (void)std::system(("umount '" + path.string() + "'").c_str());
        else
            fs::permissions(path, fs::perms::owner_all);
    }
};

TEST_F(PageWindow, StatusLineSaysWhyAnExportIsRefusedOrFailsAndWhereItWrote) {
    const fs::path dir = fresh_dir("page status exports");
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 920);

    // Before any conversion.
    for (const std::string button : {"#save-binaries", "#save-text", "#save-html-report"}) {
        const StatusSeen seen = status_after_click(s, button);
        EXPECT_EQ(seen.text, "Aucune image convertie \xC3\xA0 exporter") << button;
        EXPECT_EQ(seen.kind, "is-warning") << button;
        EXPECT_TRUE(seen.on_screen) << button;
    }

    show_and_convert(s, photo_with_marker(dir, 160, 120));
    // A negative offset: the field keeps it and the native side refuses it before any dialog.
    for (const auto& [field, button, heading, key] :
         {std::tuple{"offset-x", "#save-binaries", "Erreur d'export binaire: ", "offsetX"},
          {"offset-y", "#save-text", "Erreur d'export: ", "offsetY"}}) {
        run_ok(s, std::string("$('") + field + "').value = '-5'; return true;");
        const StatusSeen seen = status_after_click(s, button);
        EXPECT_EQ(seen.text.rfind(std::string(heading) + "invalid args `" + key + "`", 0), 0u)
            << seen.text;
        EXPECT_NE(seen.text.find("`-5`"), std::string::npos) << seen.text;
        EXPECT_EQ(seen.kind, "is-error");
        EXPECT_TRUE(seen.on_screen) << button;
        EXPECT_EQ(s.run(std::string("return $('") + field + "').value;").value, "-5");
        run_ok(s, std::string("$('") + field + "').value = '0'; return true;");
    }

    // Into a folder that cannot be written, through the real save dialog.
    const ReadOnlyFolder locked(dir / "locked");
    if (locked.usable()) {
        for (const auto& [button, name, heading] :
             {std::tuple{"#save-binaries", "level1.bin", "Erreur d'export binaire: "},
              {"#save-text", "level1.asm", "Erreur d'export: "},
              {"#save-html-report", "rapport.html", "Erreur d'export HTML: "}}) {
            run_ok(s, "clearStatus(); window.scrollTo(0, 0); return true;");
            click_on(s, button);
            GtkFileChooser* chooser = wait_for_chooser();
            ASSERT_NE(chooser, nullptr) << button;
            answer_chooser(chooser, locked.path, name);
            ASSERT_TRUE(wait_page(s, "$('status-line').classList.contains('is-visible')"))
                << button;
            const StatusSeen seen = status_seen(s);
            EXPECT_EQ(seen.text.rfind(heading, 0), 0u) << seen.text;
            EXPECT_NE(
                seen.text.find(::geteuid() == 0 ? "Read-only file system" : "Permission denied"),
                std::string::npos)
                << seen.text;
            EXPECT_EQ(seen.kind, "is-error");
            EXPECT_TRUE(seen.on_screen) << button;
        }
        EXPECT_TRUE(fs::is_empty(locked.path));
    } else {
        ADD_FAILURE() << "no read-only folder could be made here";
    }

    // A success says where it wrote.
    run_ok(s, "clearStatus(); window.scrollTo(0, 0); return true;");
    click_on(s, "#save-binaries");
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    answer_chooser(chooser, dir, "level1.bin");
    ASSERT_TRUE(wait_page(s, "$('status-line').classList.contains('is-ok')"));
    const StatusSeen seen = status_seen(s);
    EXPECT_EQ(seen.text.rfind("Binaires export\xC3\xA9s dans le r\xC3\xA9pertoire " +
                                  (dir / "level1").string() + ": ",
                              0),
              0u)
        << seen.text;
    EXPECT_TRUE(seen.on_screen);
    EXPECT_TRUE(fs::is_regular_file(dir / "level1" / "level1.bat"));
}

TEST_F(PageWindow, FailedConversionKeepsThePreviousPictureAndSaysWhy) {
    const fs::path dir = fresh_dir("page status conversion");
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 920);
    run_ok(s,
           "$('crt-mode').value = 'none'; applyCrtMode('none'); $('zoom-output').value = '1';"
           " $('palette-count').value = '16'; return true;");
    show_and_convert(s, photo_with_marker(dir, 160, 120));
    const std::string meta = s.run("return $('output-meta').textContent;").value;

    for (const std::string typed : {"", "abc", "300"}) {
        SCOPED_TRACE("palette count \"" + typed + "\"");
        // Typed as a person would: the field selected, then the keys.
        run_ok(s, "window.scrollTo(0, 0); return true;");
        click_on(s, "#palette-count");
        page_keys(s.view(), "ctrl+a BackSpace");
        if (!typed.empty()) page_type(s.view(), typed);
        run_ok(s, "clearStatus(); return true;");
        click_on(s, "#run-conversion");
        ASSERT_TRUE(wait_page(
            s, "!state.isConverting && $('status-line').classList.contains('is-visible')"));
        const StatusSeen seen = status_seen(s);
        EXPECT_EQ(seen.text.rfind("Erreur de conversion: invalid args `paletteCount`", 0), 0u)
            << seen.text;
        EXPECT_NE(seen.text.find(
                      " \xE2\x80\x94 le r\xC3\xA9sultat affich\xC3\xA9 est celui de la conversion "
                      "pr\xC3\xA9"
                      "c\xC3\xA9"
                      "dente."),
                  std::string::npos)
            << seen.text;
        EXPECT_TRUE(seen.on_screen);
        EXPECT_EQ(s.run("return $('output-meta').textContent;").value, meta);

        // The screen still shows the previous picture's pixels, below the line.
        const Box pic = box_of(s, "#output-image-canvas"), line = box_of(s, "#status-line");
        const Shot shot = snapshot(s.view());
        ASSERT_NEAR(pic.w, 256, 0.5);
        const auto [compared, differing] =
            compare_output_samples(s, shot, 11, [&](int px, int py) -> std::optional<Point> {
                const double y = pic.y + py + 0.5;
                if (y <= line.y + line.h + 2 || y >= shot.height) return std::nullopt;
                return Point{pic.x + px + 0.5, y};
            });
        EXPECT_GT(compared, 200);
        EXPECT_EQ(differing, 0) << "of " << compared;
    }
    run_ok(s, "$('palette-count').value = '16'; return true;");
}

// Where output pixel (x, y) of a 256-pixel-wide output shows in the page.
std::pair<double, double> output_point(const OpenShell& s, int x, int y) {
    const Box pic = box_of(s, "#output-image-canvas");
    return {pic.x + (x + 0.5) * pic.w / 256, pic.y + (y + 0.5) * pic.h / 256};
}

TEST_F(PageWindow, TileEditorAfterARedoUndoesTheNextStepAlone) {
    const fs::path dir = fresh_dir("page tile redo");
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 1000);
    run_ok(s,
           "$('crt-mode').value = 'none'; applyCrtMode('none'); $('zoom-output').value = '1';"
           " return true;");
    show_and_convert(s, photo_with_marker(dir, 320, 240));
    run_ok(s,
           "$('output-canvas').scrollIntoView({block: 'center', behavior: 'instant'});"
           " return true;");

    // A tile of the fullest palette, one of another palette, and a paint colour
    // unlike the two pixels that the strokes cross.
    const PageResult pick = s.run(R"(
        const map = state.tilePaletteMap, empty = state.emptyTiles, count = new Map();
        map.forEach((p, t) => { if (!empty[t]) count.set(p, (count.get(p) || 0) + 1); });
        const p = [...count.entries()].sort((a, b) => b[1] - a[1])[0][0];
        const own = map.findIndex((m, t) => m === p && !empty[t]);
        const other = map.findIndex((m, t) => m !== p && !empty[t]);
        const x = (own % 32) * 8, y = Math.floor(own / 32) * 8, d = state.originalImageData.data;
        const hex = (px, py) => { const i = (py * 256 + px) * 4;
            return '#' + [d[i], d[i + 1], d[i + 2]].map(v => v.toString(16).padStart(2, '0')).join('').toUpperCase(); };
        const color = state.palettes[p].findIndex((c, i) => i > 1 && c !== hex(x + 1, y + 1) && c !== hex(x + 5, y + 5));
        return {p, own, other, x, y, color};)");
    ASSERT_TRUE(pick.ok) << pick.error;
    const int x = pick.value["x"], y = pick.value["y"], other = pick.value["other"];
    ASSERT_GE(pick.value["color"].get<int>(), 0);

    const auto click_pixel = [&](int px, int py, int button = 1) {
        const auto [cx, cy] = output_point(s, px, py);
        pointer_to(s.view(), cx, cy);
        press(s.view(), "click", button);
    };
    // A step through the X server (a key, a stroke, a palette chosen): its handler
    // has run once the history index has moved.
    const auto step = [&](const std::string& what, const std::function<void()>& act) {
        const Json index = s.run("return state.tileEditor.historyIndex;").value;
        act();
        EXPECT_TRUE(wait_page(s, "state.tileEditor.historyIndex !== " + index.dump())) << what;
    };
    const auto key = [&](const std::string& keys) {
        step(keys, [&] { page_keys(s.view(), keys); });
    };
    const auto stroke = [&](int px, int py) { step("stroke", [&] { click_pixel(px, py); }); };
    // Pixels and map as the state holds them, as a short fingerprint, with the
    // pixels that the strokes cross and the moved tile's palette.
    const std::string probe = "[" + std::to_string(x + 1) + "," + std::to_string(y + 1) + "],[" +
                              std::to_string(x + 1) + "," + std::to_string(y + 2) + "],[" +
                              std::to_string(x + 5) + "," + std::to_string(y + 5) + "]";
    const auto held = [&] {
        return s
            .run(
                "let h = 2166136261; const mix = v => { h = Math.imul(h ^ v, 16777619) >>> 0; };"
                " state.originalImageData.data.forEach(mix); state.tilePaletteMap.forEach(mix);"
                " const d = state.originalImageData.data;"
                " return {hash: h, pixels: [" +
                probe +
                "].map(([px, py]) => Array.from(d.slice("
                "(py * 256 + px) * 4, (py * 256 + px) * 4 + 3))), moved: state.tilePaletteMap[" +
                std::to_string(other) + "]};")
            .value;
    };
    const auto screen_at = [&](int px, int py) {
        const auto [cx, cy] = output_point(s, px, py);
        return snapshot(s.view()).at(cx, cy);
    };
    const auto pixel_of = [&](const Json& seen, int k) {
        return Rgb{seen["pixels"][k][0], seen["pixels"][k][1], seen["pixels"][k][2]};
    };

    click_on(s, "#tile-editor-toggle");
    click_on(s, "#tile-editor-select");
    click_pixel(x + 4, y + 4);
    click_on(s, "#tile-editor-brush");
    click_on(s, "#tile-editor-palette .tile-editor-swatch:nth-child(" +
                    std::to_string(pick.value["color"].get<int>() + 1) + ")");
    const Json converted = held();

    for (const std::string next : {"stroke B", "Convert to palette"}) {
        SCOPED_TRACE(next);
        const Json before = held();
        stroke(x + 1, y + (next == "stroke B" ? 1 : 2));  // stroke A
        const Json strokeA = held();
        ASSERT_NE(strokeA, before) << "stroke A painted nothing";
        key("ctrl+z");
        EXPECT_EQ(held(), before);
        key("ctrl+y");
        EXPECT_EQ(held(), strokeA);
        if (next == "stroke B") {
            stroke(x + 5, y + 5);
        } else {
            click_pixel((other % 32) * 8 + 4, (other / 32) * 8 + 4, 3);
            ASSERT_TRUE(wait_page(s, "$('tile-context-menu').classList.contains('is-visible')"));
            click_on(s, "#convert-to-palette-btn");
            ASSERT_TRUE(
                wait_page(s, "$('palette-selector-modal').classList.contains('is-visible')"));
            step("palette chosen", [&] {
                click_on(s, "#palette-selector-grid .palette-selector-item:nth-child(" +
                                std::to_string(pick.value["p"].get<int>() + 1) + ")");
            });
        }
        const Json after = held();
        ASSERT_NE(after, strokeA) << "the step changed nothing";
        key("ctrl+z");
        const Json undone = held();
        EXPECT_EQ(undone, strokeA) << "one undo after the redo must leave stroke A alone";
        EXPECT_EQ(screen_at(x + 5, y + 5), pixel_of(strokeA, 2));
        EXPECT_EQ(screen_at(x + 1, y + 1), pixel_of(strokeA, 0));
        key("ctrl+z");
        EXPECT_EQ(held(), before) << "the next undo removes stroke A";
        key("ctrl+y");
        EXPECT_EQ(held(), strokeA);
        key("ctrl+y");
        EXPECT_EQ(held(), after);
    }
    EXPECT_EQ(held()["moved"], pick.value["p"]);
    EXPECT_NE(held()["hash"], converted["hash"]);
}

// The program's webview holds smaller integers than Chromium (one BigInt of these
// digits is "too big" there): a project's seed of two million digits must still
// be read, to its value modulo 2^53 - 1.
TEST_F(PageWindow, SeedOfTwoMillionDigitsIsReadInTheProgramsWebview) {
    OpenShell s;
    const PageResult r = s.run("return String(seedFromText('7' + '3'.repeat(1999999)));");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "1470294616451959");
}

}  // namespace

namespace {

// The export folder's files, by name, and what else lies beside the folder.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[fs::relative(entry.path(), dir).string()] =
            entry.is_regular_file() ? file_text(entry.path()) : "(folder)";
    return files;
}

// "Save binaries" twice under a name typed without ".bin": the second export
// lands in the first one's folder and replaces its files.
TEST_F(PageWindow, SaveBinariesTwiceUnderATypedNameReplacesTheFirst) {
    const fs::path dir = fresh_dir("page typed export");
    OpenShell s;
    run_ok(s, "$('bat-big-endian').checked = false; return true;");
    show_and_convert(s, checker_picture(dir));
    fs::remove(dir / "checker.png");

    std::vector<std::map<std::string, std::string>> rounds;
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian BAT" : "little-endian BAT");
        run_ok(s, std::string("$('bat-big-endian').checked = ") + (big_endian ? "true" : "false") +
                      "; return true;");
        run_ok(s, "clearStatus(); return true;");
        click_on(s, "#save-binaries");
        GtkFileChooser* chooser = wait_for_chooser();
        ASSERT_NE(chooser, nullptr) << "Save binaries opened no dialog";
        show_folder(chooser, dir);
        // Typed into the dialog's name field, which GTK handles as the events come.
        xdo("key ctrl+a");
        xdo("type catbin");
        xdo("key Return");
        ASSERT_TRUE(spin_until([] { return !chooser_shown(); }))
            << "the dialog did not return the typed name";
        // The page says so once the command has written the whole set.
        ASSERT_TRUE(wait_page(s, "$('status-line').classList.contains('is-ok')"))
            << s.run("return $('status-line').textContent;").value;
        const fs::path bat = dir / "catbin" / "catbin.bat";
        ASSERT_TRUE(fs::exists(bat) && fs::exists(dir / "catbin" / "catbin.pal") &&
                    (rounds.empty() || file_text(bat) != rounds[0]["catbin/catbin.bat"]))
            << "no export";
        rounds.push_back(folder_files(dir));
    }
    const std::vector<std::string> names = {"catbin", "catbin/catbin.bat", "catbin/catbin.pal",
                                            "catbin/catbin.tiles"};
    for (const auto& files : rounds) {
        std::vector<std::string> listed;
        for (const auto& [name, _] : files) listed.push_back(name);
        EXPECT_EQ(listed, names);
    }
    ASSERT_EQ(rounds.size(), 2u);
    // The BAT of the second export is the first one's, each word's bytes swapped.
    const std::string first = rounds[0]["catbin/catbin.bat"],
                      second = rounds[1]["catbin/catbin.bat"];
    ASSERT_EQ(first.size(), second.size());
    ASSERT_FALSE(first.empty());
    std::string swapped = first;
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, swapped);
    EXPECT_EQ(rounds[0]["catbin/catbin.tiles"], rounds[1]["catbin/catbin.tiles"]);
    run_ok(s, "$('bat-big-endian').checked = false; return true;");
}

// ---- colours and projects -------------------------------------------------

// A photo in Adobe RGB: the webview draws the source colour-managed, and the
// output takes the colours it shows, each within half a 3-bit level.
TEST_F(PageWindow, SourceViewAndOutputAgreeOnAPhotoWithAColorProfile) {
    namespace ts = tess::testing_support;
    const fs::path dir = fresh_dir("page color profile");
    const fs::path photo = dir / "adobe.jpg";
    ts::write_with_profile(ts::in_space(ts::four_colors(128), ts::adobe_rgb()), photo,
                           ts::adobe_rgb());
    OpenShell s;
    gtk_window_resize(s.window(), 1400, 1000);
    run_ok(s, R"(
        $('crt-mode').value = 'none'; applyCrtMode('none');
        $('zoom-input').value = '1'; $('zoom-output').value = '1';
        $('palette-count').value = '16'; $('dither-mode').value = 'none';
        $('keep-ratio').checked = false; $('bat-size').value = '32x32';
        $('output-width-tiles').value = '32'; $('output-height-tiles').value = '32';
        updateSizeConstraints(); return true;)");
    show_and_convert(s, photo);
    run_ok(s,
           "$('output-canvas').scrollIntoView({block: 'nearest', behavior: 'instant'});"
           " return true;");
    const Look seen = look(s, "#input-canvas", "#source-image");
    const Box out = box_of(s, "#output-image-canvas"), out_view = box_of(s, "#output-canvas");
    const auto inside = [](const Box& b, double x, double y) {
        return x > b.x + 1 && y > b.y + 1 && x < b.x + b.w - 1 && y < b.y + b.h - 1;
    };
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE("quadrant " + std::to_string(q));
        const double fx = q % 2 ? 0.75 : 0.25, fy = q / 2 ? 0.75 : 0.25;
        const Box& pic = seen.at.picture;
        const double sx = pic.x + pic.w * fx, sy = pic.y + pic.h * fy;
        const double ox = out.x + out.w * fx, oy = out.y + out.h * fy;
        ASSERT_TRUE(inside(seen.at.view, sx, sy) && inside(out_view, ox, oy));
        const Rgb source = seen.shot.at(sx, sy), output = seen.shot.at(ox, oy);
        const tess::Rgba meant = ts::FOUR_COLORS[q];
        EXPECT_LE(distance(source, Rgb{meant.r, meant.g, meant.b}), 6)
            << "the source view shows " << source[0] << "," << source[1] << "," << source[2];
        EXPECT_LE(distance(source, output), 18)
            << "the output shows " << output[0] << "," << output[1] << "," << output[2];
    }
}

// A project file cut short, wherever it is cut, ends in the message box; the
// page restores nothing from it and loads the next file as usual.
TEST_F(PageWindow, TruncatedProjectShowsTheMessageBoxAndRestoresNothing) {
    const fs::path dir = fresh_dir("page truncated project");
    OpenShell s;
    run_ok(s, "$('palette-count').value = '16'; window.scrollTo(0, 0); return true;");
    const PageResult made = s.run("const p = JSON.parse(projectText()); p.sourceImagePath = " +
                                  Json((dir / "caf\u00e9.png").string()).dump() +
                                  "; p.settings.paletteCount = '3';"
                                  " return JSON.stringify(p, null, 2);");
    ASSERT_TRUE(made.ok) << made.error;
    const std::string whole = made.value;
    const std::size_t accent = whole.find("\xC3\xA9");
    ASSERT_NE(accent, std::string::npos);
    const struct {
        const char* name;
        std::string text;
        const char* reason;  // in the box after its prefix
        bool read;           // the page got the text, and with it the file's path
    } cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2), "JSON", true},
        {"cut inside a letter", whole.substr(0, accent + 1), "valid UTF-8", false},
        {"cut to nothing", "", "JSON", true},
    };
    Json project_path = s.run("return state.projectPath;").value;
    const std::string prefix = "Erreur lors du chargement du projet: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".tsq");
        std::ofstream(file, std::ios::binary) << c.text;
        choose_through(s, "#load-project", file);
        GtkMessageDialog* box = wait_for_message_box();
        ASSERT_NE(box, nullptr) << "no message box";
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Tessaline II");
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        const std::string said = text ? text : "";
        g_free(text);
        EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
        EXPECT_NE(said.find(c.reason, prefix.size()), std::string::npos) << said;
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        ASSERT_TRUE(wait_page(s, "!state.isLoadingProject"));
        const PageResult after = s.run("return [state.projectPath, $('palette-count').value];");
        if (c.read) project_path = file.string();
        EXPECT_EQ(after.value, Json::array({project_path, "16"}));
    }
    // The whole file, after the cut ones, is restored.
    std::ofstream(dir / "whole.tsq", std::ios::binary) << whole;
    choose_through(s, "#load-project", dir / "whole.tsq");
    EXPECT_TRUE(wait_page(s, "!state.isLoadingProject && $('palette-count').value === '3'"));
    EXPECT_TRUE(mapped_windows([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }).empty());
    run_ok(s, "$('palette-count').value = '16'; return true;");
}

// The mask that the page holds reaches the command as the same values, one per
// source pixel, whichever way the window's transport carries it.
TEST_F(PageWindow, DitherMaskReachesTheCommandAsThePageHoldsIt) {
    struct Seen {
        int calls = 0;
        bool use = false;
        std::vector<std::uint8_t> mask;
        std::uint32_t width = 0, height = 0;
    };
    auto seen = std::make_shared<Seen>();
    tess::ShellBuilder builder = program_builder();
    builder.handler = [seen](const tess::AppHandle& app, std::string_view name, const Json& args,
                             tess::ReplyChannel reply) {
        if (name == "run_conversion") {
            Seen got;
            got.use = tess::decode_arg<bool>(args, name, "useDitherMask").value_or(false);
            got.mask = tess::decode_arg<std::vector<std::uint8_t>>(args, name, "ditherMask")
                           .value_or(std::vector<std::uint8_t>{1});
            got.width = tess::decode_arg<std::uint32_t>(args, name, "maskWidth").value_or(0);
            got.height = tess::decode_arg<std::uint32_t>(args, name, "maskHeight").value_or(0);
            got.calls = seen->calls + 1;
            *seen = std::move(got);
        }
        return tess::dispatch_command(app, name, args, std::move(reply));
    };
    OpenShell s(app_context(), builder);
    const fs::path dir = fresh_dir("mask-carriage");
    const fs::path photo = photo_with_marker(dir, 203, 61);
    run_ok(s, "await showSourcePicture(" + Json(photo.string()).dump() + "); return true;");
    ASSERT_TRUE(wait_page(s, "state.mask.width === 203"));

    // A shape of the mask's tools dragged from one point of the picture to another.
    const auto shape = [&](const char* tool, std::pair<double, double> from,
                           std::pair<double, double> to) {
        click_on(s, tool);
        const Box pic = box_of(s, "#source-image");
        const auto at = [&](std::pair<double, double> p) {
            pointer_to(s.view(), pic.x + p.first * pic.w / 203, pic.y + p.second * pic.h / 61);
        };
        at(from);
        press(s.view(), "mousedown");
        at({(from.first + to.first) / 2, (from.second + to.second) / 2});
        at(to);
        press(s.view(), "mouseup");
    };
    // Long runs (a band and a disc), then noise that no run shortens, then an
    // undo back to the runs; each converted with the switch on, then once off.
    const struct {
        const char* name;
        std::function<void()> paint;
    } masks[] = {
        {"runs",
         [&] {
             shape("#mask-rectangle", {1, 40}, {202, 47});
             shape("#mask-circle", {60, 20}, {75.5, 20});
         }},
        // No tool paints noise: straight onto the mask, as a stroke leaves it.
        {"noise",
         [&] {
             run_ok(s,
                    "const ctx = state.mask.ctx; const image = ctx.getImageData(0, 0, 203, 61);"
                    " let x = 7; for (let i = 0; i < image.data.length; i += 4) {"
                    " x = (x * 1103515245 + 12345) % 2147483648; image.data[i] = x >> 16 & 255;"
                    " } ctx.putImageData(image, 0, 0); saveMaskState(); return true;");
         }},
        {"undone", [&] { click_on(s, "#mask-undo"); }},
    };
    // The whole picture in sight, whatever zoom an earlier test left stored.
    run_ok(s,
           "window.scrollTo(0, 0); $('zoom-input').value = '1';"
           " $('zoom-input').dispatchEvent(new Event('input')); $('dither-mask').checked = true;"
           " return true;");
    click_on(s, "#mask-toggle");
    ASSERT_TRUE(wait_page(s, "state.mask.isEditing"));
    for (const auto& m : masks) {
        const Json held = s.run("return state.mask.historyIndex;").value;
        m.paint();
        ASSERT_NE(s.run("return state.mask.historyIndex;").value, held) << m.name;
        const Json page = s.run("return getMaskData();").value;
        ASSERT_TRUE(page.is_array()) << m.name;
        const int calls = seen->calls;
        run_ok(s, "await runConversion(); return true;");
        ASSERT_TRUE(wait_page(s, "!state.isConverting"));
        ASSERT_EQ(seen->calls, calls + 1) << m.name;
        EXPECT_TRUE(seen->use) << m.name;
        EXPECT_EQ(seen->width, 203u);
        EXPECT_EQ(seen->height, 61u);
        const auto expected = page.get<std::vector<std::uint8_t>>();
        ASSERT_EQ(seen->mask.size(), expected.size()) << m.name;
        const auto differ = std::mismatch(seen->mask.begin(), seen->mask.end(), expected.begin());
        EXPECT_TRUE(differ.first == seen->mask.end())
            << m.name << ": first difference at " << (differ.first - seen->mask.begin());
        EXPECT_GT(std::count(seen->mask.begin(), seen->mask.end(), 0), 0) << m.name;
    }
    run_ok(s, "$('dither-mask').checked = false; await runConversion(); return true;");
    ASSERT_TRUE(wait_page(s, "!state.isConverting"));
    EXPECT_FALSE(seen->use);
    EXPECT_TRUE(seen->mask.empty());
}

}  // namespace
