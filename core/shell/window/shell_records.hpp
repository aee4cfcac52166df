// What the shell's parts share: the shell with its windows, and a way to name a
// window's page so that it is answered only while the window still shows it.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/window/webview_shell.hpp"
#include "shell/window/window_state.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tess {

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

// The shell of a record's window, while the window is open.
Shell* shell_of(const ShellWindowRecord& record);

ShellWindowRecord* record_for_view(Shell& shell, WebKitWebView* view);

// The record of a GTK window (a GtkWindow), while the window is open.
ShellWindowRecord* record_of_window(void* window);

// The page of `view` that is shown now, for answering it later.
struct PageRef {
    std::weak_ptr<Shell> shell;
    WebKitWebView* view;
    PageGeneration generation;
    unsigned at;
    bool current() const { return generation->load() == at; }
};

PageRef page_ref(Shell& shell, ShellWindowRecord& record);

// The window of `page` while it still shows that page.
ShellWindowRecord* record_of(const PageRef& page);

}  // namespace tess
