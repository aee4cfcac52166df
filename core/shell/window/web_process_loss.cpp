#include "shell/window/web_process_loss.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "shell/window/navigation_policy.hpp"
#include "shell/window/shell_records.hpp"

namespace tess {
namespace {

constexpr unsigned MAX_RELOAD_DELAY_SECONDS = 10;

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
    if (auto* record = record_of_window(window))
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

}  // namespace

void reload_when_the_web_process_ends(ShellWindowRecord* record) {
    g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     record);
    g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record);
}

}  // namespace tess
