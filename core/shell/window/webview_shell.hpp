// The webview shell: one GTK window per configured window, holding a WebKit view
// that shows the bundled page. The page talks to the native side through one
// script message channel carrying JSON; replies and events go back as JSON values
// handed to a page function, never spliced into script text. Every frame can post
// on that channel: a message counts only with the window's random token, which
// the transport script of the top-level document alone holds. The view shows the
// bundled page and nothing else, and shows it again when its web process dies.
//
// Threads: GTK lives on the main thread. Command requests are delivered, in order,
// on one worker thread, so that a long conversion leaves the window live; dialog
// commands and file writes run on a small pool. Anything that touches GTK or the
// page is brought back to the main thread.
//
// This file opens and closes the windows; the channel is page_channel, the
// facilities page_facilities, the refusal of navigations navigation_policy, the
// threads work_queues and a dead web process web_process_loss.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/commands.hpp"
#include "shell/window/app_context.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tess {

enum class Facility { file_dialogs, file_access, opener, window_state };

using CommandHandler =
    std::function<bool(const AppHandle&, std::string_view, const Json&, ReplyChannel)>;

struct ShellBuilder {
    std::vector<Facility> facilities;  // in the order they were added
    CommandHandler handler;            // declines every command until one is installed
};

ShellBuilder default_shell_builder();
bool has_facility(const ShellBuilder& builder, Facility facility);

struct Shell;

// Main thread, after gtk_init. Opens the context's windows and loads their page;
// `on_last_closed` runs when the last of them is closed, after its state is saved.
std::shared_ptr<Shell> open_shell(const ShellBuilder& builder, const AppContext& ctx,
                                  std::function<void()> on_last_closed);

// Main thread: closes every window the ordinary way (state saved, the page's
// before-unload handlers run), dismissing the dialogs open over them first.
void close_shell(Shell& shell);

// The shell's first window and its view, while open.
GtkWindow* shell_window(const Shell& shell);
WebKitWebView* shell_web_view(const Shell& shell);

}  // namespace tess
