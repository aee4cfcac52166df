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
// Runs the main loop for `ms` milliseconds.
void settle(int ms);

struct PageResult {
    bool ok = false;
    tess::Json value;
    std::string error;
};

// Runs `body` as an async function in the page and waits for it.
PageResult page_run(WebKitWebView* view, const std::string& body, int timeout_ms = 30000);
// Starts `script` in the page without waiting; page_wait collects its result.
void page_start(WebKitWebView* view, const std::string& script);
PageResult page_wait(WebKitWebView* view);

// Screen position of the view's top-left corner.
std::pair<int, int> view_origin(WebKitWebView* view);
// One xdotool command line; the main loop then runs so that GTK takes the events.
void xdo(const std::string& args, int settle_ms = 150);

const tess::AppContext& app_context();
tess::ShellBuilder program_builder();

void write_picture(const std::filesystem::path& path, const char* type);
std::string file_text(const std::filesystem::path& path);
// An empty folder of that name under this run's home.
std::filesystem::path fresh_dir(const char* name);

// The shell's mapped top-level windows that `match` takes (menus, message boxes).
std::vector<GtkWindow*> mapped_windows(const std::function<bool(GtkWindow*)>& match);
// The first message box mapped within the timeout; null after it.
GtkMessageDialog* wait_for_message_box(int timeout_ms = 10000);
// This process's youngest web process: the one of the shell opened last.
pid_t newest_web_process();
// The most memory that process has held resident so far (VmHWM), in bytes.
std::uint64_t peak_resident_bytes(pid_t pid);

// The file chooser that the shell shows, once it is mapped; null after the timeout.
GtkFileChooser* wait_for_chooser(int timeout_ms = 60000);
std::string suggested_name(GtkFileChooser* chooser);
std::vector<std::string> filter_names(GtkFileChooser* chooser);
void answer_chooser(GtkFileChooser* chooser, const std::filesystem::path& folder,
                    const std::string& name);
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
