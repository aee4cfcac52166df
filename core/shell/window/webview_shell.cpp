#include "shell/window/webview_shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "shell/window/navigation_policy.hpp"
#include "shell/window/page_channel.hpp"
#include "shell/window/page_facilities.hpp"
#include "shell/window/page_schemes.hpp"
#include "shell/window/script_dialogs.hpp"
#include "shell/window/shell_records.hpp"
#include "shell/window/web_process_loss.hpp"
#include "shell/window/window_state.hpp"
#include "shell/window/work_queues.hpp"

namespace tess {
namespace {

constexpr unsigned CLOSE_GRACE_SECONDS = 3;
constexpr const char* WINDOW_ICON = "/org/tessaline/TessalineII/icons/128x128.png";
constexpr std::string_view TOKEN_PLACEHOLDER = "@SHELL_TOKEN@";

void save_state_of(ShellWindowRecord* record) {
    Shell* shell = shell_of(*record);
    if (!shell || !has_facility(shell->builder, Facility::window_state) || !record->tracker) return;
    shell->saved_states[record->config->label] = current_window_state(record->tracker);
    if (!save_window_states(window_state_path(*shell->ctx), shell->saved_states))
        std::fprintf(stderr, "shell: could not save %s\n", window_state_path(*shell->ctx).c_str());
}

void finish_close(ShellWindowRecord* record) {
    if (!record->window) return;
    save_state_of(record);
    gtk_widget_destroy(GTK_WIDGET(record->window));
}

void on_view_close(WebKitWebView*, gpointer data) {
    finish_close(static_cast<ShellWindowRecord*>(data));
}

// Ends the window of `window` if it is still open; `window` holds a reference.
gboolean finish_close_later(gpointer window) {
    if (auto* r = record_of_window(window)) finish_close(r);
    g_object_unref(window);
    return G_SOURCE_REMOVE;
}

// The page stores its settings in its before-unload handlers, which the view does
// not run when it is destroyed: closing runs them first, then ends the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    if (!record->view) return FALSE;
    if (record->closing) return TRUE;
    record->closing = true;
    webkit_web_view_evaluate_javascript(
        record->view, "window.dispatchEvent(new Event('beforeunload')); null;", -1, nullptr,
        nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer window) { finish_close_later(window); },
        g_object_ref(record->window));
    // A page that never answers must not keep the window open.
    g_timeout_add_seconds(CLOSE_GRACE_SECONDS, finish_close_later, g_object_ref(record->window));
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    Shell* shell = shell_of(*record);
    g_object_set_data(G_OBJECT(record->window), "tess-record", nullptr);
    record->view = nullptr;
    record->window = nullptr;
    record->tracker = nullptr;
    if (shell && --shell->open_windows == 0 && shell->on_last_closed) shell->on_last_closed();
}

// 128 random bits as hexadecimal digits, lower case as the page has always had
// them (the engine's HEX_DIGITS are upper case only).
std::string random_token() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(g_random_int());
    std::string token;
    for (unsigned char b : bytes) {
        token += "0123456789abcdef"[b >> 4];
        token += "0123456789abcdef"[b & 15];
    }
    return token;
}

std::string with_token(std::string source, const std::string& token) {
    for (auto at = source.find(TOKEN_PLACEHOLDER); at != std::string::npos;
         at = source.find(TOKEN_PLACEHOLDER, at + token.size()))
        source.replace(at, TOKEN_PLACEHOLDER.size(), token);
    return source;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    Shell* shell = shell_of(*record);
    show_script_dialog(record->window, dialog, shell ? shell->ctx->product_name : "");
    return TRUE;
}

std::string data_folder(const char* base, const std::string& identifier) {
    gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
    std::string out(path);
    g_free(path);
    return out;
}

// Whether the machine has a GPU to render with (a DRM render node).
bool has_render_node() {
    static const bool found = [] {
        GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
        bool render_node = false;
        if (dri) {
            while (const char* name = g_dir_read_name(dri))
                render_node = render_node || g_str_has_prefix(name, "renderD");
            g_dir_close(dri);
        }
        return render_node;
    }();
    return found;
}

// Without a GPU, WebKit's GPU painting runs on the software GL driver, where its
// painting threads were seen to bring the web process down; Skia's CPU painting
// leaves that code out, and there the "GPU" was the CPU anyway. A machine with a
// render node keeps the GPU. Set before the first web process starts, which
// inherits it; a value the user set stays.
void paint_on_cpu_without_gpu() {
    if (!has_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

WebKitWebContext* make_web_context(const AppContext& ctx, bool incognito) {
    paint_on_cpu_without_gpu();
    WebKitWebsiteDataManager* data =
        incognito
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new(
                  "base-data-directory", data_folder(g_get_user_data_dir(), ctx.identifier).c_str(),
                  "base-cache-directory",
                  data_folder(g_get_user_cache_dir(), ctx.identifier).c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_page_schemes(web, ctx);
    return web;
}

// The minimum and maximum sizes the configuration gives, if any.
void set_size_limits(GtkWindow* window, const WindowConfig& config) {
    GdkGeometry hints{};
    int hint_mask = 0;
    if (config.min_width > 0 || config.min_height > 0) {
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        hints.max_width = config.max_width.value_or(G_MAXSHORT);
        hints.max_height = config.max_height.value_or(G_MAXSHORT);
        hint_mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
}

// A new top-level window as the configuration describes it, not yet shown.
GtkWindow* configured_window(const WindowConfig& config) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(WINDOW_ICON, nullptr)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_default_size(window, config.width, config.height);
    set_size_limits(window, config);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.x && config.y) gtk_window_move(window, *config.x, *config.y);
    return window;
}

// The state saved for the window `label` last time, when the shell keeps states.
const WindowState* remembered_state(const Shell& shell, const std::string& label) {
    if (!has_facility(shell.builder, Facility::window_state)) return nullptr;
    const auto it = shell.saved_states.find(label);
    return it == shell.saved_states.end() ? nullptr : &it->second;
}

// The page-side scripts with the record's token, injected into the page's own
// origin only, and the message channel delivering to the record.
WebKitUserContentManager* page_content(const Shell& shell, ShellWindowRecord& record) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string page_pattern = std::string(PAGE_ORIGIN) + "/*";
    const char* allow[] = {page_pattern.c_str(), nullptr};
    for (const std::string& source : shell.ctx->user_scripts) {
        WebKitUserScript* script = webkit_user_script_new(
            with_token(source, record.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    open_message_channel(content, record);
    return content;
}

// The webview in the shell's web context, taking `content`; no pop-ups, no
// inspector.
WebKitWebView* page_view(const Shell& shell, WebKitUserContentManager* content) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Composited on software GL, the pulsing "Save project" button alone kept two
    // cores busy and a conversion up to five; without a GPU the page is composited
    // without GL.
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return view;
}

void connect_window_signals(ShellWindowRecord* record) {
    g_signal_connect(record->view, "close", G_CALLBACK(on_view_close), record);
    keep_view_on_the_page(record->view);
    g_signal_connect(record->view, "script-dialog", G_CALLBACK(on_script_dialog), record);
    reload_when_the_web_process_ends(record);
    g_signal_connect(record->window, "delete-event", G_CALLBACK(on_delete), record);
    g_signal_connect(record->window, "destroy", G_CALLBACK(on_destroy), record);
}

// Shows the window as configured, then as it was left last time.
void show_window(const ShellWindowRecord& record, const WindowState* remembered) {
    const WindowConfig& config = *record.config;
    gtk_widget_show(GTK_WIDGET(record.view));
    // A window that stayed hidden could never be reached again: it always shows.
    gtk_widget_show(GTK_WIDGET(record.window));
    if (config.maximized) gtk_window_maximize(record.window);
    if (config.fullscreen) gtk_window_fullscreen(record.window);
    if (remembered) apply_window_state_after_show(record.window, *remembered);
    if (config.focus) gtk_window_present(record.window);
    gtk_widget_grab_focus(GTK_WIDGET(record.view));
}

void open_window(Shell& shell, const WindowConfig& config) {
    auto record = std::make_unique<ShellWindowRecord>();
    record->config = &config;
    record->window = configured_window(config);
    g_object_set_data(G_OBJECT(record->window), "tess-shell", &shell);
    const WindowState* remembered = remembered_state(shell, config.label);
    if (remembered) apply_window_state_before_show(record->window, config, *remembered);

    record->token = random_token();
    record->view = page_view(shell, page_content(shell, *record));
    gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
    record->tracker = track_window_state(record->window);
    g_object_set_data(G_OBJECT(record->window), "tess-record", record.get());
    connect_window_signals(record.get());

    webkit_web_view_load_uri(record->view, page_uri(config).c_str());
    show_window(*record, remembered);
    ++shell.open_windows;
    shell.windows.push_back(std::move(record));
}

}  // namespace

ShellBuilder default_shell_builder() {
    return {};
}

bool has_facility(const ShellBuilder& builder, Facility facility) {
    for (Facility f : builder.facilities)
        if (f == facility) return true;
    return false;
}

std::shared_ptr<Shell> open_shell(const ShellBuilder& builder, const AppContext& ctx,
                                  std::function<void()> on_last_closed) {
    auto shell = std::make_shared<Shell>();
    shell->builder = builder;
    shell->ctx = &ctx;
    shell->on_last_closed = std::move(on_last_closed);
    std::weak_ptr<Shell> weak = shell;
    shell->app.emit = [weak](std::string_view event, const std::string& payload) {
        broadcast_event(weak, event, payload);
    };
    shell->app.spawn = [](std::function<void()> task) { run_on_pool(std::move(task)); };
    if (has_facility(builder, Facility::file_dialogs))
        shell->app.file_dialog = [weak](const FileDialogRequest& request) {
            return blocking_file_dialog(weak, request);
        };
    if (has_facility(builder, Facility::window_state))
        shell->saved_states = load_window_states(window_state_path(ctx));

    shell->web = make_web_context(ctx, ctx.windows.front().incognito);
    for (const WindowConfig& config : ctx.windows) open_window(*shell, config);
    return shell;
}

void close_shell(Shell& shell) {
    // An open dialog holds GTK's grab, under which a window ignores being closed:
    // each dialog over the shell's windows is answered as dismissed first.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next) g_object_ref(t->data);
    for (GList* t = toplevels; t; t = t->next) {
        GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(t->data));
        const bool ours = std::any_of(shell.windows.begin(), shell.windows.end(),
                                      [&](const auto& w) { return parent && w->window == parent; });
        if (ours && GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
            gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_DELETE_EVENT);
    }
    g_list_free_full(toplevels, g_object_unref);
    for (auto& w : shell.windows)
        if (w->window) gtk_window_close(w->window);
}

GtkWindow* shell_window(const Shell& shell) {
    return shell.windows.empty() ? nullptr : shell.windows.front()->window;
}

WebKitWebView* shell_web_view(const Shell& shell) {
    return shell.windows.empty() ? nullptr : shell.windows.front()->view;
}

}  // namespace tess
