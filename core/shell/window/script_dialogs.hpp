// The page's message boxes (alert, confirm, prompt, leave-page) as GTK dialogs of
// the program's own, titled with the program's name rather than WebKit's
// "JavaScript - <address>". They are answered asynchronously: the main loop runs
// on while one is open.
#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitScriptDialog WebKitScriptDialog;

namespace tess {

// Main thread, from the view's "script-dialog" signal (which then returns TRUE).
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog, const std::string& title);

}  // namespace tess
