/*
 * Reads and writes the saved window geometry file, and keeps a live record of each window's
 * geometry for saving later. A tracker is stored on the window as object data. Every configure
 * event updates its unmaximised size and position, and every window-state event updates its
 * maximised and full-screen flags. current_window_state joins these with the window's visibility
 * and decorations. When loading, only entries with positive integer width and height survive. The
 * two apply functions go around the first show: size, position and decorations before it, maximise
 * and full screen after it.
 */
#include "shell/window/window_state.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tess {
namespace {

using Json = nlohmann::json;

// Gives nothing unless width and height are both present, integral and positive. x and y are kept
// only as a pair, so an entry with x alone gets no position. A flag of the wrong type falls back
// to its default, so "visible": 0 gives visible true.
std::optional<WindowState> parse_state(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    WindowState s;
    const auto width = j.find("width"), height = j.find("height");
    if (width == j.end() || height == j.end() || !width->is_number_integer() ||
        !height->is_number_integer())
        return std::nullopt;
    s.width = width->get<int>();
    s.height = height->get<int>();
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    const auto x = j.find("x"), y = j.find("y");
    if (x != j.end() && y != j.end() && x->is_number_integer() && y->is_number_integer()) {
        s.x = x->get<int>();
        s.y = y->get<int>();
    }
    auto flag = [&](const char* key, bool fallback) {
        const auto it = j.find(key);
        return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    s.maximized = flag("maximized", false);
    s.fullscreen = flag("fullscreen", false);
    s.visible = flag("visible", true);
    s.decorated = flag("decorated", true);
    return s;
}

// Returns true when any one monitor shows at least 50 by 30 pixels of the rectangle. For example,
// an 800-wide window at x = 1900 on a single monitor 1920 wide at the origin shows only 20 pixels
// across, so it is refused.
bool on_some_monitor(GtkWindow* window, int x, int y, int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        // Enough of the window shows for the user to grab it.
        const int visible_w = std::min(x + width, area.x + area.width) - std::max(x, area.x);
        const int visible_h = std::min(y + height, area.y + area.height) - std::max(y, area.y);
        // Without overlap the differences are zero or negative, so this test fails with no
        // separate check.
        if (visible_w >= 50 && visible_h >= 30) return true;
    }
    return false;
}

}  // namespace

// Holds the last geometry seen while neither maximised nor full screen, so saving a maximised
// window keeps the size it returns to.
struct WindowStateTracker {
    GtkWindow* window = nullptr;
    WindowState normal;
    bool maximized = false;
    bool fullscreen = false;
};

namespace {

// Skipped while maximised or full screen, so the stored normal size stays the one from before the
// change.
void remember_normal_geometry(WindowStateTracker* t) {
    if (t->maximized || t->fullscreen) return;
    gtk_window_get_size(t->window, &t->normal.width, &t->normal.height);
    int x = 0, y = 0;
    gtk_window_get_position(t->window, &x, &y);
    t->normal.x = x;
    t->normal.y = y;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    remember_normal_geometry(static_cast<WindowStateTracker*>(data));
    // FALSE lets the event go on to GTK's own handlers.
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* t = static_cast<WindowStateTracker*>(data);
    t->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    t->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

}  // namespace

// Builds <user config dir>/<identifier>/.window-state.json.
std::string window_state_path(const AppContext& ctx) {
    gchar* path = g_build_filename(g_get_user_config_dir(), ctx.identifier.c_str(),
                                   WINDOW_STATE_FILE, nullptr);
    std::string out(path);
    g_free(path);
    return out;
}

WindowStates parse_window_states(const std::string& json_text) {
    WindowStates out;
    // The non-throwing parse gives a discarded value for bad text, which is not an object, so a
    // corrupt file yields an empty map.
    const Json j = Json::parse(json_text, nullptr, false);
    if (!j.is_object()) return out;
    // An entry that fails parse_state is skipped, and that window keeps its configured size.
    for (const auto& [label, entry] : j.items())
        if (auto state = parse_state(entry)) out.emplace(label, *state);
    return out;
}

std::string window_states_json(const WindowStates& states) {
    Json j = Json::object();
    for (const auto& [label, s] : states) {
        Json e = {{"width", s.width},           {"height", s.height},   {"maximized", s.maximized},
                  {"fullscreen", s.fullscreen}, {"visible", s.visible}, {"decorated", s.decorated}};
        // x and y are written only together, as parse_state reads them.
        if (s.x && s.y) {
            e["x"] = *s.x;
            e["y"] = *s.y;
        }
        j[label] = std::move(e);
    }
    return j.dump(2);
}

WindowStates load_window_states(const std::string& path) {
    gchar* text = nullptr;
    gsize size = 0;
    // An unreadable file gives an empty map, the same as a file with no entries.
    if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return {};
    WindowStates states = parse_window_states(std::string(text, size));
    g_free(text);
    return states;
}

bool save_window_states(const std::string& path, const WindowStates& states) {
    gchar* folder = g_path_get_dirname(path.c_str());
    // The folder gets owner-only permissions, and if it cannot be made the save fails before any
    // write.
    const bool made = g_mkdir_with_parents(folder, 0700) == 0;
    g_free(folder);
    if (!made) return false;
    const std::string text = window_states_json(states);
    return g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                               nullptr);
}

// The window owns the tracker: its data slot deletes it when the window is finalised, so the
// returned pointer is valid only while the window lives. The first reading gives a size even to a
// window saved before any configure event.
WindowStateTracker* track_window_state(GtkWindow* window) {
    auto* t = new WindowStateTracker;
    t->window = window;
    remember_normal_geometry(t);
    g_object_set_data_full(G_OBJECT(window), "tess-window-state", t,
                           [](gpointer p) { delete static_cast<WindowStateTracker*>(p); });
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), t);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), t);
    return t;
}

// Starts from the normal geometry and overlays the tracked flags and GTK's current visibility and
// decorations.
WindowState current_window_state(const WindowStateTracker* t) {
    WindowState s = t->normal;
    s.maximized = t->maximized;
    s.fullscreen = t->fullscreen;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(t->window));
    s.decorated = gtk_window_get_decorated(t->window);
    return s;
}

void apply_window_state_before_show(GtkWindow* window, const WindowConfig& config,
                                    const WindowState& state) {
    // The saved size is raised to the configured minimum, so 300x200 with a minimum of 400x300
    // gives 400x300. The window is moved only when that rectangle can be grabbed on some monitor.
    const int width = std::max(state.width, config.min_width);
    const int height = std::max(state.height, config.min_height);
    gtk_window_set_default_size(window, width, height);
    if (state.x && state.y && on_some_monitor(window, *state.x, *state.y, width, height))
        gtk_window_move(window, *state.x, *state.y);
    gtk_window_set_decorated(window, state.decorated);
}

void apply_window_state_after_show(GtkWindow* window, const WindowState& state) {
    if (state.maximized) gtk_window_maximize(window);
    if (state.fullscreen) gtk_window_fullscreen(window);
}

}  // namespace tess
