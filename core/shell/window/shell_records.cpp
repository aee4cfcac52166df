/*
 * Finds a window's shell and record through data attached to its GtkWindow, and makes and resolves
 * PageRefs that tie a request to one generation of a page.
 */
#include "shell/window/shell_records.hpp"

#include <gtk/gtk.h>

namespace tess {

Shell* shell_of(const ShellWindowRecord& record) {
    return record.window
               ? static_cast<Shell*>(g_object_get_data(G_OBJECT(record.window), "tess-shell"))
               : nullptr;
}

ShellWindowRecord* record_of_window(void* window) {
    return static_cast<ShellWindowRecord*>(g_object_get_data(G_OBJECT(window), "tess-record"));
}

ShellWindowRecord* record_for_view(Shell& shell, WebKitWebView* view) {
    for (auto& w : shell.windows)
        if (w->view == view) return w.get();
    return nullptr;
}

// Records the generation as it is now; each replacement of the web process raises it and the ref
// goes stale.
PageRef page_ref(Shell& shell, ShellWindowRecord& record) {
    return {shell.shared_from_this(), record.view, record.generation, record.generation->load()};
}

ShellWindowRecord* record_of(const PageRef& page) {
    const auto shell = page.shell.lock();
    ShellWindowRecord* record = shell ? record_for_view(*shell, page.view) : nullptr;
    // Null once the shell is gone, the view is no longer among its windows, or the generation has
    // moved on.
    return record && page.current() ? record : nullptr;
}

}  // namespace tess
