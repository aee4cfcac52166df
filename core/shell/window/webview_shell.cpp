#include "shell/window/webview_shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/file_io.hpp"
#include "engine/utf8_text.hpp"
#include "shell/args_json.hpp"
#include "shell/page_message.hpp"
#include "shell/window/file_chooser.hpp"
#include "shell/window/page_schemes.hpp"
#include "shell/window/script_dialogs.hpp"
#include "shell/window/window_state.hpp"

namespace tess {
namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* MESSAGE_CHANNEL = "shell";
constexpr int TASK_THREADS = 4;
constexpr unsigned CLOSE_GRACE_SECONDS = 3;
constexpr const char* WINDOW_ICON = "/org/tessaline/TessalineII/icons/128x128.png";
constexpr std::string_view TOKEN_PLACEHOLDER = "@SHELL_TOKEN@";
constexpr unsigned MAX_RELOAD_DELAY_SECONDS = 10;

// Worker threads fed from one queue. Never destroyed: a worker may still be
// blocked on a dialog when the program ends.
class WorkQueue {
  public:
    explicit WorkQueue(int threads) {
        for (int i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
    }
    void push(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

WorkQueue& delivery_thread() {
    static auto* queue = new WorkQueue(1);
    return *queue;
}
WorkQueue& task_pool() {
    static auto* pool = new WorkQueue(TASK_THREADS);
    return *pool;
}

}  // namespace

// Which page of a window a request came from: it grows each time the web process
// is replaced, and what was asked by an earlier page is neither answered nor run.
using PageGeneration = std::shared_ptr<std::atomic<unsigned>>;

struct ShellWindowRecord {
    const WindowConfig* config = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowStateTracker* tracker = nullptr;
    std::string token;  // known only to this window's transport script
    PageGeneration generation = std::make_shared<std::atomic<unsigned>>(0);
    unsigned failed_loads = 0;             // web processes lost since the page last loaded
    std::set<std::string> admitted_paths;  // returned by this page's own dialogs
    bool closing = false;
};

struct Shell : std::enable_shared_from_this<Shell> {
    ShellBuilder builder;
    const AppContext* ctx = nullptr;
    AppHandle app;
    WebKitWebContext* web = nullptr;
    std::vector<std::unique_ptr<ShellWindowRecord>> windows;
    WindowStates saved_states;
    std::function<void()> on_last_closed;
    int open_windows = 0;
};

namespace {

// The page's one entry point; the message travels as an argument, never as code.
void deliver(WebKitWebView* view, const std::string& message_json) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    const std::string text =
        g_utf8_validate(message_json.data(), static_cast<gssize>(message_json.size()), nullptr)
            ? message_json
            : utf8_lossy(message_json);
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__shellDeliver) window.__shellDeliver(JSON.parse(message));", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string reply_message(const Json& id, bool ok, const std::string& value_json) {
    return "{\"type\":\"reply\",\"id\":" + id.dump() +
           ",\"ok\":" + (ok ? "true,\"value\":" : "false,\"error\":") + value_json + "}";
}
std::string reply_ok(const Json& id, const std::string& value_json) {
    return reply_message(id, true, value_json);
}
std::string reply_error(const Json& id, const std::string& error) {
    return reply_message(id, false, to_json_text(OJson(error)));
}

ShellWindowRecord* record_for_view(Shell& shell, WebKitWebView* view) {
    for (auto& w : shell.windows)
        if (w->view == view) return w.get();
    return nullptr;
}

// The page of `view` that is shown now, for answering it later.
struct PageRef {
    std::weak_ptr<Shell> shell;
    WebKitWebView* view;
    PageGeneration generation;
    unsigned at;
    bool current() const { return generation->load() == at; }
};

PageRef page_ref(Shell& shell, ShellWindowRecord& record) {
    return {shell.shared_from_this(), record.view, record.generation, record.generation->load()};
}

// The window of `page` while it still shows that page.
ShellWindowRecord* record_of(const PageRef& page) {
    const auto shell = page.shell.lock();
    ShellWindowRecord* record = shell ? record_for_view(*shell, page.view) : nullptr;
    return record && page.current() ? record : nullptr;
}

// Hands `message` to `page` if that window still shows it.
void deliver_later(const PageRef& page, std::string message) {
    on_main_thread([page, message = std::move(message)] {
        if (record_of(page)) deliver(page.view, message);
    });
}

void broadcast_event(const std::weak_ptr<Shell>& weak, std::string_view event,
                     const std::string& payload_json) {
    std::string message =
        "{\"type\":\"event\",\"event\":" + to_json_text(OJson(std::string(event))) +
        ",\"payload\":" + payload_json + "}";
    on_main_thread([weak, message = std::move(message)] {
        if (const auto shell = weak.lock())
            for (auto& w : shell->windows)
                if (w->view) deliver(w->view, message);
    });
}

// Called on a worker: shows the dialog on the main thread and waits for the user.
FileDialogAnswer blocking_file_dialog(const std::weak_ptr<Shell>& weak,
                                      const FileDialogRequest& request) {
    auto answer = std::make_shared<std::promise<FileDialogAnswer>>();
    std::future<FileDialogAnswer> future = answer->get_future();
    on_main_thread([weak, request, answer] {
        const auto shell = weak.lock();
        GtkWindow* parent =
            shell && !shell->windows.empty() ? shell->windows.front()->window : nullptr;
        if (!parent) {
            answer->set_value({});
            return;
        }
        show_file_chooser(parent, request,
                          [answer](FileDialogAnswer a) { answer->set_value(std::move(a)); });
    });
    return future.get();
}

// The arguments are moved, never copied: a copy of a deep value recurses.
void handle_invoke(Shell& shell, ShellWindowRecord& record, PageMessage message) {
    delivery_thread().push([page = page_ref(shell, record), id = std::move(message.id),
                            name = std::move(message.command), args = std::move(message.args)] {
        const auto shell = page.shell.lock();
        // A request of a page that is gone is dropped before it runs.
        if (!shell || !page.current()) return;
        auto replied = std::make_shared<std::once_flag>();
        ReplyChannel reply = [page, id, replied](CommandOutcome out) {
            std::call_once(*replied, [&] {
                deliver_later(page, out.ok ? reply_ok(id, out.text) : reply_error(id, out.text));
            });
        };
        AppHandle app = shell->app;
        app.emit = [page, emit = shell->app.emit](std::string_view event,
                                                  const std::string& payload) {
            if (page.current()) emit(event, payload);
        };
        const bool handled =
            shell->builder.handler && shell->builder.handler(app, name, args, reply);
        if (!handled) reply({false, unknown_command_text(name)});
    });
}

std::vector<FileFilter> page_filters(const Json& options) {
    std::vector<FileFilter> filters;
    const auto list = options.find("filters");
    if (list == options.end() || !list->is_array()) return filters;
    for (const Json& f : *list) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
        FileFilter filter{f["name"].get<std::string>(), {}};
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const Json& ext : f["extensions"])
                if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
        filters.push_back(std::move(filter));
    }
    return filters;
}

void handle_dialog_save(Shell& shell, ShellWindowRecord& record, const Json& message) {
    const Json id = message["id"];
    static const Json no_options = Json::object();
    const auto given = message.find("options");
    const Json& options = given != message.end() && given->is_object() ? *given : no_options;
    FileDialogRequest request{FileDialogRequest::Kind::save, page_filters(options), {}};
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        const std::string path = options["defaultPath"].get<std::string>();
        gchar* name = g_path_get_basename(path.c_str());
        if (std::string_view(name) != "/" && std::string_view(name) != ".")
            request.suggested_name = name;
        g_free(name);
    }
    show_file_chooser(
        record.window, request, [page = page_ref(shell, record), id](FileDialogAnswer answer) {
            ShellWindowRecord* record = record_of(page);
            if (!record) return;
            switch (answer.kind) {
                case FileDialogAnswer::Kind::cancelled:
                    deliver(page.view, reply_ok(id, "null"));
                    return;
                case FileDialogAnswer::Kind::not_native:
                    deliver(page.view, reply_error(id, "Invalid path: " + answer.text));
                    return;
                case FileDialogAnswer::Kind::path:
                    break;
            }
            std::string path = utf8_lossy(answer.text);
            record->admitted_paths.insert(path);
            deliver(page.view, reply_ok(id, to_json_text(OJson(path))));
        });
}

void handle_write_text_file(Shell& shell, ShellWindowRecord& record, const Json& message) {
    const Json id = message["id"];
    const auto path = message.find("path");
    const auto contents = message.find("contents");
    if (path == message.end() || !path->is_string() || contents == message.end() ||
        !contents->is_string()) {
        deliver(record.view,
                reply_error(id, "malformed request: fs.writeTextFile needs a path and contents"));
        return;
    }
    const std::string target = path->get<std::string>();
    if (!record.admitted_paths.contains(target)) {
        deliver(record.view, reply_error(id, "forbidden path: " + target +
                                                 " was not chosen in a dialog of this window"));
        return;
    }
    task_pool().push(
        [page = page_ref(shell, record), id, target, text = contents->get<std::string>()] {
            const auto error = write_whole_file(target, text);
            deliver_later(page, error ? reply_error(id, "Failed to write file: " + *error)
                                      : reply_ok(id, "null"));
        });
}

void handle_open_url(Shell& shell, ShellWindowRecord& record, const Json& message) {
    const Json id = message["id"];
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) {
        deliver(record.view, reply_error(id, "malformed request: opener.openUrl needs a url"));
        return;
    }
    const std::string target = url->get<std::string>();
    const FacilityPermission* permission =
        facility_permission(*shell.ctx, record.config->label, "opener");
    bool in_scope = false;
    for (const std::string& pattern : permission->scope)
        in_scope = in_scope || glob_match(pattern, target);
    if (!in_scope) {
        deliver(record.view,
                reply_error(id, "forbidden URL: " + target + " is outside the opener's scope"));
        return;
    }
    GError* error = nullptr;
    if (gtk_show_uri_on_window(record.window, target.c_str(), GDK_CURRENT_TIME, &error)) {
        deliver(record.view, reply_ok(id, "null"));
    } else {
        deliver(record.view,
                reply_error(id, std::string("cannot open ") + target + ": " + error->message));
        g_error_free(error);
    }
}

struct FacilityOperation {
    std::string_view type;
    Facility facility;
    void (*handle)(Shell&, ShellWindowRecord&, const Json&);
};

constexpr FacilityOperation FACILITY_OPERATIONS[] = {
    {"dialog.save", Facility::file_dialogs, handle_dialog_save},
    {"fs.writeTextFile", Facility::file_access, handle_write_text_file},
    {"opener.openUrl", Facility::opener, handle_open_url},
};

bool from_page_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(std::string(PAGE_ORIGIN) + "/");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    Shell* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(record->window), "tess-shell"));
    if (!shell || !record->view) return;
    // Pages from elsewhere get no shell, even if the view was navigated to them.
    if (!from_page_origin(record->view)) {
        std::fprintf(stderr, "shell: refused a message from %s\n",
                     webkit_web_view_get_uri(record->view));
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    if (jsc_value_is_string(value)) {
        gchar* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    auto read = read_page_message(text, record->token);
    text = std::string();
    if (!read) {
        const PageMessageRefusal& refusal = read.error();
        if (!refusal.id) {
            std::fprintf(stderr, "shell: refused a message: %s\n", refusal.reason.c_str());
            return;
        }
        std::fputs("shell: refused a malformed message\n", stderr);
        deliver(record->view, reply_error(*refusal.id, refusal.reason));
        return;
    }
    PageMessage& message = *read;
    if (message.type == "invoke") {
        handle_invoke(*shell, *record, std::move(message));
        return;
    }
    const std::string& type = message.type;
    const auto dot = type.find('.');
    const std::string facility = type.substr(0, dot);
    const std::string operation = dot == std::string::npos ? std::string() : type.substr(dot + 1);
    if (!permits(*shell->ctx, record->config->label, facility, operation)) {
        deliver(record->view, reply_error(message.id, type + " is not allowed for window " +
                                                          record->config->label));
        return;
    }
    for (const FacilityOperation& op : FACILITY_OPERATIONS) {
        if (op.type != type) continue;
        if (!has_facility(shell->builder, op.facility)) break;
        op.handle(*shell, *record, message.fields);
        return;
    }
    deliver(record->view, reply_error(message.id, type + " is not available"));
}

void save_state_of(ShellWindowRecord* record) {
    Shell* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(record->window), "tess-shell"));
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
    if (auto* r =
            static_cast<ShellWindowRecord*>(g_object_get_data(G_OBJECT(window), "tess-record")))
        finish_close(r);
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
    Shell* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(record->window), "tess-shell"));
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

std::string page_uri(const WindowConfig& config) {
    return std::string(PAGE_ORIGIN) + "/" + config.url;
}

// The main frame shows the program's page and nothing else: a dropped file, a
// link or a script cannot take it elsewhere, and no window opens from it. Links
// reach the default handler through the page's own interception.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && std::string_view(uri).starts_with(std::string(PAGE_ORIGIN) + "/")) return FALSE;
        std::fprintf(stderr, "shell: refused to leave the page for %s\n", uri ? uri : "(none)");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// WebKit's own menu offers Back, Forward, Stop and Reload, and a reload loses the
// user's work; the page opens its own menus from its contextmenu handlers.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    Shell* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(record->window), "tess-shell"));
    show_script_dialog(record->window, dialog, shell ? shell->ctx->product_name : "");
    return TRUE;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was ended by the program";
    }
    return "ended";
}

gboolean reload_page(gpointer window) {
    if (auto* record =
            static_cast<ShellWindowRecord*>(g_object_get_data(G_OBJECT(window), "tess-record")))
        if (record->view && !record->closing)
            webkit_web_view_load_uri(record->view, page_uri(*record->config).c_str());
    g_object_unref(window);
    return G_SOURCE_REMOVE;
}

// The page is shown again from the program (it restores its stored settings as
// it starts); what the lost page asked for is dropped, replies and events alike.
// A process that keeps failing before the page loads is retried ever more slowly.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    ++*record->generation;
    record->admitted_paths.clear();
    const unsigned delay = std::min(record->failed_loads++, MAX_RELOAD_DELAY_SECONDS);
    std::fprintf(stderr, "shell: the page's web process %s; the page is loaded again\n",
                 termination_text(reason));
    if (record->closing) return;
    if (delay == 0)
        g_idle_add(reload_page, g_object_ref(record->window));
    else
        g_timeout_add_seconds(delay, reload_page, g_object_ref(record->window));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellWindowRecord*>(data)->failed_loads = 0;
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
    g_signal_connect(content, (std::string("script-message-received::") + MESSAGE_CHANNEL).c_str(),
                     G_CALLBACK(on_script_message), &record);
    webkit_user_content_manager_register_script_message_handler(content, MESSAGE_CHANNEL);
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
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(record->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(record->view, "script-dialog", G_CALLBACK(on_script_dialog), record);
    g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     record);
    g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record);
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
    shell->app.spawn = [](std::function<void()> task) { task_pool().push(std::move(task)); };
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
