#include "shell/window/file_chooser.hpp"

#include <gtk/gtk.h>

namespace tess {
namespace {

constexpr const char* FILTER_EXTENSION = "tess-extension";

struct PendingChooser {
    std::function<void(FileDialogAnswer)> done;
};

// GTK 3's patterns are case-sensitive: "png" becomes "*.[pP][nN][gG]".
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// A name without an extension gets `extension`, as a save panel gives it. The
// export folder takes the name without its extension, so a bare "catbin" would
// name that folder itself the next time, which GTK's dialog opens instead of
// returning. "Without an extension" is the folder rule's: no "." after the
// first character of the last component.
std::string with_extension(const std::string& name, const char* extension) {
    const std::size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!extension || !*extension || last.empty() || last.find('.', 1) != std::string::npos)
        return name;
    return name + "." + extension;
}

// The name typed so far, given the selected filter's extension.
void give_name_its_extension(GtkFileChooser* chooser) {
    gchar* typed = gtk_file_chooser_get_current_name(chooser);
    if (!typed) return;
    const std::string name = typed;
    g_free(typed);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    const std::string named = with_extension(
        name, filter
                  ? static_cast<const char*>(g_object_get_data(G_OBJECT(filter), FILTER_EXTENSION))
                  : nullptr);
    if (named != name) gtk_file_chooser_set_current_name(chooser, named.c_str());
}

// Every way of accepting the dialog (the button, Enter in the name, a file
// activated in the list) goes through the accept button, and this runs before
// the dialog checks the name: the check, the overwrite confirmation included,
// sees the name with its extension.
void on_accept_clicked(GtkButton*, gpointer chooser) {
    give_name_its_extension(GTK_FILE_CHOOSER(chooser));
}

FileDialogAnswer answer_of(GtkFileChooser* chooser) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (!file) return {FileDialogAnswer::Kind::cancelled, {}};
    FileDialogAnswer answer;
    if (char* path = g_file_get_path(file)) {
        answer = {FileDialogAnswer::Kind::path, path};
        g_free(path);
    } else {
        char* uri = g_file_get_uri(file);
        answer = {FileDialogAnswer::Kind::not_native, std::string(uri) + " is not a local file"};
        g_free(uri);
    }
    g_object_unref(file);
    return answer;
}

std::function<void(FileDialogAnswer)> take_done(PendingChooser& pending) {
    auto done = std::move(pending.done);
    pending.done = nullptr;
    return done;
}

// The dialog is gone before the answer goes out; `pending` goes with it.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto done = take_done(*static_cast<PendingChooser*>(data));
    const FileDialogAnswer answer =
        response == GTK_RESPONSE_ACCEPT ? answer_of(GTK_FILE_CHOOSER(dialog)) : FileDialogAnswer{};
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(answer);
}

// A dialog destroyed unanswered (its window went first) counts as cancelled.
void on_chooser_destroyed(GtkWidget*, gpointer data) {
    if (auto done = take_done(*static_cast<PendingChooser*>(data))) done({});
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
        for (const std::string& ext : f.extensions)
            if (!ext.empty()) {
                g_object_set_data_full(G_OBJECT(filter), FILTER_EXTENSION, g_strdup(ext.c_str()),
                                       g_free);
                break;
            }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

gboolean run_work(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    delete work;
    return G_SOURCE_REMOVE;
}

}  // namespace

// GTK's own file chooser dialog, built as GtkFileChooserNative builds it where no
// portal is used, with an accept button of our own so that a name typed without
// an extension can get one before the dialog looks at it.
void show_file_chooser(GtkWindow* parent, const FileDialogRequest& request,
                       std::function<void(FileDialogAnswer)> done) {
    const bool save = request.kind == FileDialogRequest::Kind::save;
    auto* dialog = GTK_DIALOG(
        g_object_new(GTK_TYPE_FILE_CHOOSER_DIALOG, "action",
                     save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_add_button(dialog, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
    GtkWidget* accept = gtk_button_new_with_mnemonic(g_dgettext("gtk30", save ? "_Save" : "_Open"));
    g_signal_connect(accept, "clicked", G_CALLBACK(on_accept_clicked), chooser);
    gtk_widget_set_can_default(accept, TRUE);
    gtk_widget_show(accept);
    gtk_dialog_add_action_widget(dialog, accept, GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(dialog, GTK_RESPONSE_ACCEPT);

    add_filters(chooser, request.filters);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // The suggestion follows the same rule, under the filter the dialog opens with.
        const std::string name = request.suggested_name;
        if (!name.empty()) {
            gtk_file_chooser_set_current_name(chooser, name.c_str());
            give_name_its_extension(chooser);
        }
    }
    auto* pending = new PendingChooser{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(on_chooser_destroyed), pending,
        [](gpointer data, GClosure*) { delete static_cast<PendingChooser*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

void on_main_thread(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work,
                               new std::function<void()>(std::move(work)), nullptr);
}

}  // namespace tess
