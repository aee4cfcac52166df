/*
 * Shows a page's script dialog as a modal GTK message dialog and answers it once the user
 * responds. show_script_dialog takes a reference to the WebKit dialog and passes it, with any
 * prompt entry, to on_response in a heap-allocated OpenDialog. on_response writes the answer back,
 * closes the WebKit dialog, drops the reference and frees both the record and the GTK dialog.
 */
#include "shell/window/script_dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tess {
namespace {

// Lives from show_script_dialog until on_response; entry stays null for every kind but a prompt.
struct OpenDialog {
    WebKitScriptDialog* script;
    GtkEntry* entry;  // prompts only
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    // Any response but OK counts as refused, including Cancel and a dialog dismissed with
    // GTK_RESPONSE_DELETE_EVENT when the shell closes.
    const bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(open->script)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            break;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(open->script, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // A prompt left with Cancel answers null; the page reads the text otherwise.
            if (accepted)
                webkit_script_dialog_prompt_set_text(open->script, gtk_entry_get_text(open->entry));
            break;
    }
    webkit_script_dialog_close(open->script);
    webkit_script_dialog_unref(open->script);
    delete open;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* script, const std::string& title) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(script));
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    // The reference keeps the WebKit dialog alive after the signal handler returns, since it is
    // answered later; on_response drops it.
    auto* open = new OpenDialog{webkit_script_dialog_ref(script), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = GTK_ENTRY(gtk_entry_new());
        gtk_entry_set_text(open->entry, webkit_script_dialog_prompt_get_default_text(script));
        // Enter in the entry triggers the default response, OK, so the typed text is accepted.
        gtk_entry_set_activates_default(open->entry, TRUE);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_container_add(GTK_CONTAINER(area), GTK_WIDGET(open->entry));
        gtk_widget_show(GTK_WIDGET(open->entry));
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    gtk_widget_show(dialog);
}

}  // namespace tess
