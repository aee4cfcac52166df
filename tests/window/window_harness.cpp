// What the window tests share: an X display with this run's own XDG folders, the
// shell opened on the bundled page, and ways to run script in the page, wait on
// the main loop and answer the real file chooser.
#include "window_harness.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "shell/window/navigation_policy.hpp"

namespace fs = std::filesystem;
using tess::Json;

fs::path g_home;  // XDG folders of this test run

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

void x_round_trip() {
    gdk_display_sync(gdk_display_get_default());
    EXPECT_TRUE(spin_until([] {
        return !gdk_events_pending() && !g_main_context_pending(nullptr);
    })) << "the main loop never ran dry";
}

// Screen position of the view's top-left corner.
std::pair<int, int> view_origin(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    return {ox + x, oy + y};
}

// xdotool closes its display before it ends, which waits for the server to have
// handled its requests; the round trip then brings in the events they caused.
void xdo(const std::string& args) {
    const std::string line = "xdotool " + args;
    gint status = 0;
    GError* error = nullptr;
    const gboolean ran = g_spawn_command_line_sync(line.c_str(), nullptr, nullptr, &status, &error);
    EXPECT_TRUE(ran && status == 0) << line << ": " << (error ? error->message : "failed");
    if (error) g_error_free(error);
    x_round_trip();
}

namespace {

// What the page has seen of the pointer and the keys, noted from the first call
// on (again after a reload): listeners on the window, ahead of the page's own,
// which also wake whatever waits on the record.
Json input_seen(WebKitWebView* view) {
    const PageResult r = page_run(view, R"(
        if (!window.__inputSeen) {
            const seen = window.__inputSeen = {x: null, y: null, downs: [0, 0, 0], ups: [0, 0, 0], menus: 0, keyups: 0};
            const waiters = [];
            Object.defineProperty(seen, 'waiters', {value: waiters});
            const note = (record) => (e) => {
                record(e);
                for (let i = waiters.length - 1; i >= 0; i--) if (waiters[i]()) waiters.splice(i, 1);
            };
            const options = {capture: true, passive: true};
            addEventListener('mousemove', note((e) => { seen.x = e.clientX; seen.y = e.clientY; }), options);
            addEventListener('mousedown', note((e) => { seen.downs[e.button]++; }), options);
            addEventListener('mouseup', note((e) => { seen.ups[e.button]++; }), options);
            addEventListener('contextmenu', note(() => { seen.menus++; }), options);
            addEventListener('keyup', note(() => { seen.keyups++; }), options);
        }
        return window.__inputSeen;)");
    EXPECT_TRUE(r.ok && r.value.is_object()) << r.error;
    return r.value;
}

// `act`, then until `holds`, a condition on the page's record `seen`, is true.
// One script waits in the page for the listeners to wake it: scripts asked of
// the page one after another would hold up the input they wait for.
void until_page_sees(WebKitWebView* view, const std::string& what, const std::function<void()>& act,
                     const std::string& holds) {
    input_seen(view);
    act();
    const PageResult r =
        page_run(view, "const seen = window.__inputSeen; const holds = () => " + holds +
                           "; if (!holds()) await new Promise((resolve) =>"
                           " seen.waiters.push(() => holds() && (resolve(), true)));"
                           " return true;");
    EXPECT_TRUE(r.ok && r.value == true) << "the page did not see " << what << ": " << r.error;
}

int keys_in(const std::string& chords) {
    int keys = 0;
    std::istringstream words(chords);
    for (std::string chord; words >> chord;)
        keys += 1 + static_cast<int>(std::count(chord.begin(), chord.end(), '+'));
    return keys;
}

}  // namespace

void pointer_to(WebKitWebView* view, double x, double y) {
    const auto [ox, oy] = view_origin(view);
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    int at_x = 0, at_y = 0;
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr,
                            &at_x, &at_y);
    if (at_x == ox + px && at_y == oy + py) return;  // already there: no event comes
    const std::string x_then = std::to_string(px), y_then = std::to_string(py);
    until_page_sees(
        view, "the pointer at " + x_then + "," + y_then,
        [&] { xdo("mousemove " + std::to_string(ox + px) + " " + std::to_string(oy + py)); },
        "seen.x === " + x_then + " && seen.y === " + y_then);
}

// The webview gives the page no release of a right click, which it keeps for the
// menu it would open: such a click is seen by its menu event.
void press(WebKitWebView* view, const std::string& action, int button) {
    const std::string count = action == "click" && button == 3
                                  ? "menus"
                                  : std::string(action == "mousedown" ? "downs" : "ups") + "[" +
                                        std::to_string(button - 1) + "]";
    const Json before = input_seen(view);
    const Json& counted = count == "menus"
                              ? before["menus"]
                              : before[action == "mousedown" ? "downs" : "ups"][button - 1];
    until_page_sees(
        view, action + " " + std::to_string(button),
        [&] { xdo(action + " " + std::to_string(button)); },
        "seen." + count + " > " + counted.dump());
}

void page_keys(WebKitWebView* view, const std::string& chords) {
    const int keyups = input_seen(view)["keyups"];
    until_page_sees(
        view, chords, [&] { xdo("key " + chords); },
        "seen.keyups >= " + std::to_string(keyups + keys_in(chords)));
}

void page_type(WebKitWebView* view, const std::string& text) {
    const int keyups = input_seen(view)["keyups"];
    until_page_sees(
        view, "\"" + text + "\" typed", [&] { xdo("type " + text); },
        "seen.keyups >= " + std::to_string(keyups + static_cast<int>(text.size())));
}

PageResult page_run(WebKitWebView* view, const std::string& body, int timeout_ms) {
    const std::string wrapped =
        "try { return JSON.stringify({ok: true, value: await (async () => {" + body +
        "})()}); } catch (e) { return JSON.stringify({ok: false, error: String(e)}); }";
    // The callback may come after a timeout: it owns its share of the result.
    struct Wait {
        bool done = false;
        std::string text;
    };
    auto wait = std::make_shared<Wait>();
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Wait>> holder(
                static_cast<std::shared_ptr<Wait>*>(data));
            Wait& w = **holder;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                gchar* text = jsc_value_to_string(value);
                w.text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                w.text = Json({{"ok", false}, {"error", error->message}}).dump();
                g_error_free(error);
            }
            w.done = true;
        },
        new std::shared_ptr<Wait>(wait));
    if (!spin_until([&] { return wait->done; }, timeout_ms)) return {false, nullptr, "timed out"};
    const Json j = Json::parse(wait->text, nullptr, false);
    if (!j.is_object()) return {false, nullptr, "unreadable result: " + wait->text};
    PageResult r;
    r.ok = j.value("ok", false);
    if (j.contains("value")) r.value = j["value"];
    if (j.contains("error")) r.error = j["error"].get<std::string>();
    return r;
}

const tess::AppContext& app_context() {
    static const tess::AppContext ctx = [] {
        auto built = tess::build_app_context();
        if (!built) throw std::runtime_error(built.error());
        return *built;
    }();
    return ctx;
}

tess::ShellBuilder program_builder() {
    tess::ShellBuilder b = tess::default_shell_builder();
    b.facilities = {tess::Facility::file_dialogs, tess::Facility::file_access,
                    tess::Facility::opener, tess::Facility::window_state};
    b.handler = tess::dispatch_command;
    return b;
}

void write_picture(const fs::path& path, const char* type) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 16);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            guchar* p = pixels + y * stride + x * 3;
            p[0] = x < 16 ? 255 : 0;
            p[1] = y < 8 ? 200 : 40;
            p[2] = static_cast<guchar>(x * 8);
        }
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr));
    g_object_unref(pixbuf);
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path fresh_dir(const char* name) {
    const fs::path dir = g_home / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<GtkWindow*> mapped_windows(const std::function<bool(GtkWindow*)>& match) {
    std::vector<GtkWindow*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(w->data)) && match(GTK_WINDOW(w->data)))
            found.push_back(GTK_WINDOW(w->data));
    g_list_free(windows);
    return found;
}

GtkMessageDialog* wait_for_message_box(int timeout_ms) {
    GtkMessageDialog* found = nullptr;
    spin_until(
        [&] {
            const auto boxes =
                mapped_windows([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
            found = boxes.empty() ? nullptr : GTK_MESSAGE_DIALOG(boxes.front());
            return found != nullptr;
        },
        timeout_ms);
    return found;
}

GtkFileChooser* wait_for_chooser(GtkWindow* parent, int timeout_ms) {
    GtkFileChooser* found = nullptr;
    spin_until(
        [&] {
            const auto choosers = mapped_windows([&](GtkWindow* w) {
                return GTK_IS_FILE_CHOOSER_DIALOG(w) &&
                       (!parent || gtk_window_get_transient_for(w) == parent);
            });
            found = choosers.empty() ? nullptr : GTK_FILE_CHOOSER(choosers.back());
            return found != nullptr;
        },
        timeout_ms);
    return found;
}

bool chooser_shown() {
    return !mapped_windows([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }).empty();
}

std::string suggested_name(GtkFileChooser* chooser) {
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next)
        names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    return names;
}

namespace {

// Until what `read` gives of the chooser (its folder, its selection) is `path`.
bool chooser_holds(GtkFileChooser* chooser, gchar* (*read)(GtkFileChooser*), const fs::path& path) {
    return spin_until([&] {
        gchar* held = read(chooser);
        const bool there = held && path == held;
        g_free(held);
        return there;
    });
}

}  // namespace

// GTK takes a new folder once it has asked the file system about it.
void show_folder(GtkFileChooser* chooser, const fs::path& folder) {
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    EXPECT_TRUE(chooser_holds(chooser, gtk_file_chooser_get_current_folder, folder))
        << "the chooser never showed " << folder;
}

void answer_chooser(GtkFileChooser* chooser, const fs::path& folder, const std::string& name) {
    show_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    click_accept(chooser);
}

// GTK selects a file once it has read the file's folder.
void choose_file(GtkFileChooser* chooser, const fs::path& file) {
    gtk_file_chooser_select_filename(chooser, file.c_str());
    EXPECT_TRUE(chooser_holds(chooser, gtk_file_chooser_get_filename, file))
        << "the chooser never took " << file;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

void click_accept(GtkFileChooser* chooser) {
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
}

// This process's youngest web process: the one of the shell opened last.
pid_t newest_web_process() {
    pid_t newest = 0;
    unsigned long long newest_start = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = file_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos)
            continue;
        // After the name: state, parent, ... and the start time as the 20th field.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (fields >> field) f.push_back(field);
        if (f.size() < 20 || std::stoi(f[1]) != ::getpid()) continue;
        const unsigned long long start = std::stoull(f[19]);
        if (start >= newest_start) newest = std::stoi(name), newest_start = start;
    }
    return newest;
}

std::uint64_t peak_resident_bytes(pid_t pid) {
    std::istringstream status(file_text(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Its result lands in window.__testResult.
void page_start(WebKitWebView* view, const std::string& script) {
    page_run(
        view,
        "window.__testResult = undefined; (async () => { try { window.__testResult = {ok: true, "
        "value: "
        "await (async () => {" +
            script +
            "})()}; } catch (e) { window.__testResult = {ok: false, error: String(e)}; } })(); "
            "return null;");
}
PageResult page_wait(WebKitWebView* view) {
    PageResult r;
    spin_until([&] {
        r = page_run(view, "return window.__testResult === undefined ? null : window.__testResult;",
                     2000);
        return r.ok && !r.value.is_null();
    });
    return {r.value.value("ok", false), r.value.value("value", Json()),
            r.value.value("error", std::string())};
}

bool wait_page(const OpenShell& s, const std::string& condition, int timeout_ms) {
    return spin_until(
        [&] { return page_run(s.view(), "return !!(" + condition + ");", 5000).value == true; },
        timeout_ms);
}

void page_drawn(WebKitWebView* view) {
    const PageResult r = page_run(view, R"(
        const running = document.getAnimations().filter(
            (a) => a.playState === 'running' && a.effect.getComputedTiming().endTime !== Infinity);
        await Promise.allSettled(running.map((a) => a.finished));
        for (let i = 0; i < 2; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
        return true;)");
    EXPECT_TRUE(r.ok) << r.error;
}

bool refuses(WebKitWebView* view, unsigned count, const std::function<void()>& act) {
    const unsigned before = tess::refused_navigations(view);
    act();
    return spin_until([&] { return tess::refused_navigations(view) >= before + count; });
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases needs no display: ctest lists them when they are built.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Keep this run's window state, page storage and files out of the user's folders.
    // A folder of this run's own: runs side by side must not clear each other's.
    gchar* home = g_dir_make_tmp("tess-window-tests-XXXXXX", nullptr);
    if (!home) {
        std::perror("window tests: no folder of their own");
        return 1;
    }
    g_home = home;
    g_free(home);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        fs::create_directories(g_home / v);
        g_setenv(v, (g_home / v).c_str(), TRUE);
    }
    // The system's default handler for links, for this run: it notes each address.
    fs::create_directories(g_home / "XDG_DATA_HOME" / "applications");
    std::ofstream(g_home / "XDG_DATA_HOME" / "applications" / "tess-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=sh -c 'echo \"$1\" >> "
        << (g_home / "opened.txt").string() << "' sh %u\n"
        << "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
    std::ofstream(g_home / "XDG_CONFIG_HOME" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=tess-test-opener.desktop\n"
           "x-scheme-handler/http=tess-test-opener.desktop\nx-scheme-handler/"
           "mailto=tess-test-opener.desktop\n";
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("window tests need an X display (run them under xvfb-run)\n", stderr);
        return 1;
    }
    // The program's main thread owns GLib's main context for as long as gtk_main
    // runs, so what a worker hands over with on_main_thread runs there, never on
    // the worker. The tests run the loop in steps, between which the context would
    // be free for a worker to take: this thread holds it for the whole run.
    if (!g_main_context_acquire(g_main_context_default())) {
        std::fputs("window tests: the main context is owned elsewhere\n", stderr);
        return 1;
    }
    // The folder stays: the web processes may still write their caches into it.
    return RUN_ALL_TESTS();
}
