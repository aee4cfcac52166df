// Remembering each window's size, position, maximised and full-screen state,
// visibility and decorations between runs, in ".window-state.json" in the
// application's folder under the user's configuration directory.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "shell/window/app_context.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tess {

inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

struct WindowState {
    int width = 0;  // of the window when neither maximised nor full screen
    int height = 0;
    std::optional<int> x, y;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorated = true;
};
using WindowStates = std::map<std::string, WindowState>;  // by window label

std::string window_state_path(const AppContext& ctx);

// A missing or unreadable file, or an entry that does not parse, gives nothing for
// that window: the configured size applies.
WindowStates parse_window_states(const std::string& json_text);
std::string window_states_json(const WindowStates& states);
WindowStates load_window_states(const std::string& path);
// Replaces the file in one step, so that a crash leaves the old one.
bool save_window_states(const std::string& path, const WindowStates& states);

// Tracks the window's normal size and position as it changes, for saving on exit.
struct WindowStateTracker;
WindowStateTracker* track_window_state(GtkWindow* window);
WindowState current_window_state(const WindowStateTracker* tracker);

// Applies `state` before the window is first shown (size and position) and right
// after (maximised, full screen).
void apply_window_state_before_show(GtkWindow* window, const WindowConfig& config,
                                    const WindowState& state);
void apply_window_state_after_show(GtkWindow* window, const WindowState& state);

}  // namespace tess
