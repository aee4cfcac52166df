// Shared pieces of the window tests; see window_harness.cpp.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/commands.hpp"
#include "shell/window/app_context.hpp"
#include "shell/window/webview_shell.hpp"

extern std::filesystem::path g_home;  // XDG folders of this test run

// Runs the main loop until `done` or the timeout; false on timeout.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 60000);
// Once the X server has handled every request sent so far, and GTK every event it
// sent back: a round trip, then the main loop until it has nothing ready to run.
void x_round_trip();

struct PageResult {
    bool ok = false;
    tess::Json value;
    std::string error;
};

// Runs `body` as an async function in the page and waits for it.
PageResult page_run(WebKitWebView* view, const std::string& body, int timeout_ms = 120000);
// Starts `script` in the page without waiting; page_wait collects its result.
void page_start(WebKitWebView* view, const std::string& script);
PageResult page_wait(WebKitWebView* view);
// Once the page has drawn what it holds now: its running transitions ended, then a
// whole rendering update (layout, resize observers, paint) between two frames.
void page_drawn(WebKitWebView* view);

// Runs `act`, then the main loop until the shell has refused `count` more
// navigations of `view`; false if it has not within the timeout.
bool refuses(WebKitWebView* view, unsigned count, const std::function<void()>& act);

// Screen position of the view's top-left corner.
std::pair<int, int> view_origin(WebKitWebView* view);
// One xdotool command line, once the X server and GTK have handled what it sent.
void xdo(const std::string& args);

// Input through the X server to the page, once the page has seen it: WebKit
// hands events to the web process in its own time, behind a script run later.
// The pointer over the page's point (x, y), in CSS pixels of the viewport.
void pointer_to(WebKitWebView* view, double x, double y);
// "click", "mousedown" or "mouseup" of `button` (1 left, 3 right) where the pointer is.
void press(WebKitWebView* view, const std::string& action, int button = 1);
// xdotool's `key` chords ("ctrl+z", "ctrl+a BackSpace"), each key released.
void page_keys(WebKitWebView* view, const std::string& chords);
// Letters and digits typed, each released.
void page_type(WebKitWebView* view, const std::string& text);

const tess::AppContext& app_context();
tess::ShellBuilder program_builder();

void write_picture(const std::filesystem::path& path, const char* type);
std::string file_text(const std::filesystem::path& path);
// An empty folder of that name under this run's home.
std::filesystem::path fresh_dir(const char* name);

// The shell's mapped top-level windows that `match` takes (menus, message boxes).
std::vector<GtkWindow*> mapped_windows(const std::function<bool(GtkWindow*)>& match);
// The first message box mapped within the timeout; null after it.
GtkMessageDialog* wait_for_message_box(int timeout_ms = 60000);
// This process's youngest web process: the one of the shell opened last.
pid_t newest_web_process();
// The most memory that process has held resident so far (VmHWM), in bytes.
std::uint64_t peak_resident_bytes(pid_t pid);

// The file chooser that the shell shows (over `parent`, when given: one left by an
// earlier test's window is not it), once it is mapped; null after the timeout.
GtkFileChooser* wait_for_chooser(GtkWindow* parent = nullptr, int timeout_ms = 60000);
bool chooser_shown();
std::string suggested_name(GtkFileChooser* chooser);
std::vector<std::string> filter_names(GtkFileChooser* chooser);
// The chooser in `folder`, once it has read it: until then a typed name or a
// selection still belongs to the folder it showed before.
void show_folder(GtkFileChooser* chooser, const std::filesystem::path& folder);
void answer_chooser(GtkFileChooser* chooser, const std::filesystem::path& folder,
                    const std::string& name);
// `file` selected and the chooser accepted, once it has taken the selection.
void choose_file(GtkFileChooser* chooser, const std::filesystem::path& file);
// Its accept button clicked, as the user clicks it (or presses Enter in the name).
void click_accept(GtkFileChooser* chooser);

// One open shell with its page loaded; closed (and its state saved) at the end.
struct OpenShell {
    std::shared_ptr<tess::Shell> shell;
    bool closed = false;

    explicit OpenShell(const tess::AppContext& ctx = app_context(),
                       const tess::ShellBuilder& builder = program_builder()) {
        shell = tess::open_shell(builder, ctx, [this] { closed = true; });
        EXPECT_TRUE(spin_until([&] {
            return !webkit_web_view_is_loading(view()) &&
                   page_run(view(), "return document.readyState === 'complete' && !!window.shell;",
                            2000)
                           .value == true;
        })) << "the page did not load";
    }
    ~OpenShell() { close(); }
    void close() {
        if (closed) return;
        gtk_window_close(window());
        spin_until([&] { return closed; });
    }
    GtkWindow* window() const { return tess::shell_window(*shell); }
    WebKitWebView* view() const { return tess::shell_web_view(*shell); }
    PageResult run(const std::string& body) const { return page_run(view(), body); }
};

// Runs the main loop until the page's `condition` holds; false on timeout.
bool wait_page(const OpenShell& s, const std::string& condition, int timeout_ms = 120000);
