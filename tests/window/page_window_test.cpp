// The page in the program's own webview, driven as a person drives it: pointer and
// key events go through the X server (xdotool), so they take the real GTK and
// WebKit path, and what the user sees is read back from snapshots of the view.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../bench/photo_like.hpp"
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

// 16 x 16 pixels, red and blue in turn.
fs::path checker_picture(const fs::path& dir) {
    tess::Picture pic(16, 16);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) {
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

bool wait_page(const OpenShell& s, const std::string& condition, int timeout_ms = 60000) {
    return spin_until(
        [&] { return page_run(s.view(), "return !!(" + condition + ");", 2000).value == true; },
        timeout_ms);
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

// Screen position of the view's top-left corner.
std::pair<int, int> view_origin(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    return {ox + x, oy + y};
}

// One xdotool command line; the main loop then runs so that GTK takes the events.
void xdo(const std::string& args, int settle_ms = 150) {
    const std::string line = "xdotool " + args;
    gint status = 0;
    GError* error = nullptr;
    const gboolean ran = g_spawn_command_line_sync(line.c_str(), nullptr, nullptr, &status, &error);
    EXPECT_TRUE(ran && status == 0) << line << ": " << (error ? error->message : "failed");
    if (error) g_error_free(error);
    settle(settle_ms);
}

std::string x_window(const OpenShell& s) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(s.window()))));
}

// Moves the pointer to a point of the page (CSS pixels of the viewport).
void pointer_to(const OpenShell& s, double x, double y) {
    const auto [ox, oy] = view_origin(s.view());
    xdo("mousemove " + std::to_string(ox + static_cast<int>(std::lround(x))) + " " +
        std::to_string(oy + static_cast<int>(std::lround(y))));
}

void click_on(const OpenShell& s, const std::string& selector, int button = 1) {
    const Box b = box_of(s, selector);
    pointer_to(s, b.cx(), b.cy());
    xdo("click " + std::to_string(button), 300);
}

// "Open image" clicked, the picture chosen in the real file chooser, shown once loaded.
void open_through_chooser(const OpenShell& s, const fs::path& picture) {
    click_on(s, "#open-image");
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr) << "no file chooser";
    gtk_file_chooser_select_filename(chooser, picture.c_str());
    settle(300);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

// GTK's colour chooser that the webview opens for a colour control, once mapped.
GtkColorChooser* wait_for_colour_chooser(int timeout_ms = 10000) {
    GtkColorChooser* found = nullptr;
    spin_until(
        [&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next)
                if (GTK_IS_COLOR_CHOOSER_DIALOG(w->data) &&
                    gtk_widget_get_mapped(GTK_WIDGET(w->data)))
                    found = GTK_COLOR_CHOOSER(w->data);
            g_list_free(windows);
            return found != nullptr;
        },
        timeout_ms);
    return found;
}

Rgb chooser_colour(GtkColorChooser* chooser) {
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
    settle(200);  // let pending frames paint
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
    EXPECT_TRUE(spin_until([&] { return wait->done; }, 30000));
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

// The view's pixels as the X server holds them now.
Shot window_pixels(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    Shot shot;
    shot.width = gtk_widget_get_allocated_width(widget);
    shot.height = gtk_widget_get_allocated_height(widget);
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

// What the screen shows of the view, the page's latest frame included: WebKit's
// snapshot paints the page afresh, while this is what the user sees, stale layers
// included. A small mark of a new colour in the page's corner tells when the
// screen has caught up with the page.
Shot screen_shot(const OpenShell& s) {
    static int round = 0;
    ++round;
    const Rgb mark = {(round * 53) % 256, 255 - (round * 29) % 256, 77};
    const PageResult r = s.run(
        "let m = document.getElementById('frame-mark'); if (!m) { m = "
        "document.createElement('div');"
        " m.id = 'frame-mark'; document.body.appendChild(m); }"
        " Object.assign(m.style, {position: 'fixed', left: '0', top: '0', width: '6px',"
        " height: '6px', zIndex: '2147483647', pointerEvents: 'none', background: 'rgb(" +
        std::to_string(mark[0]) + "," + std::to_string(mark[1]) + "," + std::to_string(mark[2]) +
        ")'}); return true;");
    EXPECT_TRUE(r.ok) << r.error;
    Shot shot;
    const bool caught_up = spin_until(
        [&] {
            settle(100);
            shot = window_pixels(s.view());
            return shot.width > 3 && distance(shot.at(2, 2), mark) <= 1;
        },
        20000);
    EXPECT_TRUE(caught_up) << "the screen did not show the page's latest frame";
    return shot;
}

// The screen once it has stopped changing, without asking anything of the page.
// The top bar is left out: "Save project" pulses while the project has changes.
Shot settled_screen(const OpenShell& s) {
    constexpr int TOP_BAR = 260;
    const auto below_top_bar = [](const Shot& a, const Shot& b) {
        return a.width == b.width && a.height == b.height &&
               std::equal(
                   a.pixels.begin() + std::min<std::size_t>(a.pixels.size(), TOP_BAR * a.width),
                   a.pixels.end(),
                   b.pixels.begin() + std::min<std::size_t>(b.pixels.size(), TOP_BAR * b.width));
    };
    settle(600);
    Shot last = window_pixels(s.view());
    int same = 0;
    for (int i = 0; i < 60 && same < 3; ++i) {
        settle(300);
        Shot now = window_pixels(s.view());
        same = below_top_bar(now, last) ? same + 1 : 0;
        last = std::move(now);
    }
    EXPECT_EQ(same, 3) << "the screen kept changing";
    return last;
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
    for (int attempt = 0;; ++attempt) {
        const Placed first = placed(s, view, picture);
        Shot shot = snapshot(s.view());
        const Placed then = placed(s, view, picture);
        if ((first.view.y == then.view.y && first.picture.y == then.picture.y) || attempt == 20)
            return {then, std::move(shot)};
    }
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
        settle(300);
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

        pointer_to(s, at.cx(), at.cy());
        xdo("click 3", 500);
        xdo("key Escape", 300);  // closes a menu if one opened
        for (int step = 1; step <= 4; ++step)
            pointer_to(s, at.cx() + 25 * step, at.cy() + 15 * step);

        const Look after = look(s, canvas, picture);
        EXPECT_EQ(after.at.offset(), before.at.offset()) << "the picture was panned";
        EXPECT_EQ(s.run("return state.drag." + view + ".isDragging;").value, false);
        for (const auto& [fx, fy] : {std::pair{0.3, 0.3}, {0.5, 0.5}, {0.7, 0.6}})
            EXPECT_LE(distance(after.in_view(fx, fy), before.in_view(fx, fy)), 2)
                << "the view shows something else at " << fx << "," << fy;

        // An ordinary drag still pans, by the pointer's movement.
        const Box from = box_of(s, canvas);
        pointer_to(s, from.cx(), from.cy());
        xdo("mousedown 1");
        pointer_to(s, from.cx() + 20, from.cy() + 10);
        pointer_to(s, from.cx() + 40, from.cy() + 30);
        xdo("mouseup 1");
        pointer_to(s, from.cx() + 90, from.cy() + 50);
        const auto [dx, dy] = placed(s, canvas, picture).offset();
        EXPECT_EQ(std::make_pair(dx - before.at.offset().first, dy - before.at.offset().second),
                  std::make_pair(40.0, 30.0));
        run_ok(s, "state.drag." + view + ".x = 0; state.drag." + view + ".y = 0; applyZoom('" +
                      view + "'); return true;");
    }

    // The tile editor's own menu still opens on a right click, and nothing pans.
    click_on(s, "#tile-editor-toggle");
    const Placed out = placed(s, "#output-canvas", "#output-image-canvas");
    pointer_to(s, out.view.x + out.view.w * 0.4, out.view.y + out.view.h * 0.4);
    xdo("click 3", 500);
    EXPECT_EQ(s.run("return $('tile-context-menu').classList.contains('is-visible');").value, true);
    for (int step = 1; step <= 3; ++step)
        pointer_to(s, out.view.x + out.view.w * 0.4 + 30 * step, out.view.y + 20 * step);
    EXPECT_EQ(placed(s, "#output-canvas", "#output-image-canvas").offset(), out.offset());
}

TEST_F(PageWindow, ColourZeroSwatchOpensTheChooserAndTakesItsColour) {
    OpenShell s;
    run_ok(s, R"(
        $('color0-mode').value = 'auto';
        $('background-color').value = '#102030';
        updateColor0Preview();
        clearProjectDirty();
        return true;)");

    click_on(s, "#color0-preview");
    GtkColorChooser* chooser = wait_for_colour_chooser();
    ASSERT_NE(chooser, nullptr) << "the swatch opened no chooser";
    EXPECT_EQ(chooser_colour(chooser), (Rgb{0x10, 0x20, 0x30}));
    const GdkRGBA picked = {0x33 / 255.0, 0x99 / 255.0, 0xCC / 255.0, 1.0};
    gtk_color_chooser_set_rgba(chooser, &picked);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_OK);
    ASSERT_TRUE(wait_page(s, "state.fixedColor0 === '#3399CC'", 10000))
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
    click_on(s, "#color0-preview");
    chooser = wait_for_colour_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser_colour(chooser), (Rgb{0x33, 0x99, 0xCC}));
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
    run_ok(s,
           "$('zoom-input').value = '1'; state.drag.input.x = 0; state.drag.input.y = 0;"
           " return true;");
    open_through_chooser(s, photo);
    settled_screen(s);

    // Made smaller, then larger again, as a window manager would: from outside the
    // program, and nothing asked of the page until the screen has settled (a script's
    // question would bring the page's layout up to date on its own).
    const std::string window = x_window(s);
    for (const auto& [small, large] :
         {std::pair{std::pair{900, 600}, std::pair{1400, 1000}}, {{1000, 650}, {1800, 1060}}}) {
        const auto [width, height] = large;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        xdo("windowsize " + window + " " + std::to_string(small.first) + " " +
            std::to_string(small.second));
        settled_screen(s);
        xdo("windowsize " + window + " " + std::to_string(width) + " " + std::to_string(height));
        const Shot seen = settled_screen(s);
        const PageResult inner = s.run(
            "const v = $('input-canvas'); return [v.clientWidth, v.clientHeight, "
            "window.innerWidth];");
        ASSERT_EQ(inner.value[2], width);
        const Box pic = box_of(s, "#source-image");
        // As large as the view allows, at the picture's own ratio.
        const double scale = std::min(
            {inner.value[0].get<double>() / 1200, inner.value[1].get<double>() / 900, 1.0});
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

    // A small picture zoomed in shows its pixels as sharp blocks, up to their edges.
    run_ok(s, "$('zoom-input').value = '8'; applyZoom('input'); await showSourcePicture(" +
                  Json(checker_picture(dir).string()).dump() + "); return true;");
    const Shot seen = screen_shot(s);
    const Box pic = box_of(s, "#source-image");
    ASSERT_NEAR(pic.w, 128, 0.5);
    int blurred = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const Rgb colour = (x + y) % 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
            for (const double inside : {1.5, 4.0, 6.5})
                if (distance(seen.at(pic.x + 8 * x + inside, pic.y + 8 * y + inside), colour) > 2)
                    ++blurred;
        }
    EXPECT_EQ(blurred, 0) << "points that are not their pixel's colour, of " << 16 * 16 * 3;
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
    run_ok(s,
           "$('crt-mode').value = 'none'; applyCrtMode('none'); state.drag.output.x = 0;"
           " state.drag.output.y = 0; return true;");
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
        $('zoom-output').value = '2'; state.drag.output.x = 0; state.drag.output.y = 0;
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
    const PageResult pixels = s.run(R"(
        const d = state.originalImageData.data, out = [];
        for (let y = 4; y < 256; y += 9) for (let x = 4; x < 256; x += 9) {
            const i = (y * 256 + x) * 4;
            out.push([x, y, d[i], d[i + 1], d[i + 2]]);
        }
        return out;)");
    ASSERT_TRUE(pixels.ok) << pixels.error;
    int compared = 0, differing = 0;
    for (const Json& p : pixels.value) {
        const double x = pic.x + 2 * p[0].get<int>() + 1, y = pic.y + 2 * p[1].get<int>() + 1;
        if (x < view.x + 2 || y < view.y + 2 || x > view.x + view.w - 2 || y > view.y + view.h - 2)
            continue;  // outside the view at this zoom
        ++compared;
        if (distance(seen.at(x, y), Rgb{p[2], p[3], p[4]}) > 2) ++differing;
    }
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
    const PageResult colours = s.run("return state.palettes.flat();");
    ASSERT_EQ(swatches.value.size(), colours.value.size());
    int visible = 0;
    for (std::size_t i = 0; i < swatches.value.size(); ++i) {
        const double x = swatches.value[i][0], y = swatches.value[i][1];
        if (y >= cards.height) continue;
        ++visible;
        const std::string text = colours.value[i];
        const Rgb expected = {std::stoi(text.substr(1, 2), nullptr, 16),
                              std::stoi(text.substr(3, 2), nullptr, 16),
                              std::stoi(text.substr(5, 2), nullptr, 16)};
        EXPECT_LE(distance(cards.at(x, y), expected), 2) << "swatch " << i << " " << text;
    }
    EXPECT_GE(visible, 64);
    EXPECT_EQ(policy_breaches(s), Json::array());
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
        click_on(s, "#save-binaries");
        GtkFileChooser* chooser = wait_for_chooser();
        ASSERT_NE(chooser, nullptr) << "Save binaries opened no dialog";
        gtk_file_chooser_set_current_folder(chooser, dir.c_str());
        settle(300);
        xdo("key ctrl+a");
        xdo("type catbin");
        xdo("key Return", 500);
        ASSERT_TRUE(spin_until([] { return !wait_for_chooser(100); }, 5000))
            << "the dialog did not return the typed name";
        const fs::path bat = dir / "catbin" / "catbin.bat";
        ASSERT_TRUE(spin_until(
            [&] {
                return fs::exists(bat) && fs::exists(dir / "catbin" / "catbin.pal") &&
                       (rounds.empty() || file_text(bat) != rounds[0]["catbin/catbin.bat"]);
            },
            20000))
            << "no export";
        settle(300);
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

}  // namespace
