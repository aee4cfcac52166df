#include "shell/window/file_chooser.hpp"

#include <gtk/gtk.h>

namespace tess {
namespace {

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

// A suggested name without an extension gets the first filter's first one, as a
// save panel does: the export folder takes the name without its extension, and a
// bare "export" would name that folder itself the next time, which GTK's dialog
// opens instead of returning.
std::string name_to_suggest(const FileDialogRequest& request) {
    const std::string& name = request.suggested_name;
    if (name.empty() || name.find('.', 1) != std::string::npos) return name;
    for (const FileFilter& f : request.filters)
        for (const std::string& ext : f.extensions)
            if (!ext.empty()) return name + "." + ext;
    return name;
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

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingChooser*>(data);
    const FileDialogAnswer answer =
        response == GTK_RESPONSE_ACCEPT ? answer_of(GTK_FILE_CHOOSER(dialog)) : FileDialogAnswer{};
    auto done = std::move(pending->done);
    delete pending;
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    done(answer);
}

gboolean run_work(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    delete work;
    return G_SOURCE_REMOVE;
}

}  // namespace

void show_file_chooser(GtkWindow* parent, const FileDialogRequest& request,
                       std::function<void(FileDialogAnswer)> done) {
    const bool save = request.kind == FileDialogRequest::Kind::save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    for (const FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const std::string name = name_to_suggest(request);
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response),
                     new PendingChooser{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_main_thread(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work,
                               new std::function<void()>(std::move(work)), nullptr);
}

}  // namespace tess
