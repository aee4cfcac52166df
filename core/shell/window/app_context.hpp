// The application context: everything the shell must know before it opens the
// window, built from config/app.json and the page files compiled into the program.
// Nothing here is read from disk at run time.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GResource GResource;

namespace tess {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::optional<int> max_width, max_height;
    std::optional<int> x, y;
    bool center = false;
    bool resizable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool zoom_hotkeys = false;
    bool incognito = false;
};

// One facility's allowed operations for a window, and its scope where it has one.
struct FacilityPermission {
    std::set<std::string> operations;
    std::vector<std::string> scope;  // URL patterns ("https://*"), or {"dialog"}
};
using WindowPermissions = std::map<std::string, FacilityPermission>;  // by facility

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    GResource* bundle = nullptr;                           // compiled in; never freed
    std::map<std::string, std::string> page_files;         // "/index.html" -> resource path
    std::vector<std::string> user_scripts;                 // run at document start, in order
    std::map<std::string, WindowPermissions> permissions;  // by window label
    std::vector<std::string> local_file_extensions;        // lower case, no dot
};

std::expected<AppContext, std::string> build_app_context();

// Whether `window` may use `facility`.`operation` (e.g. "dialog", "save").
bool permits(const AppContext& ctx, std::string_view window, std::string_view facility,
             std::string_view operation);
const FacilityPermission* facility_permission(const AppContext& ctx, std::string_view window,
                                              std::string_view facility);

// "*" matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the file name ends in one of the scope's extensions, any letter case.
bool has_picture_extension(const AppContext& ctx, std::string_view name);

}  // namespace tess
