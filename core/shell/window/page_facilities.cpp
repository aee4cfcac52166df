/*
 * Carries out the page's requests that are not commands. run_facility splits the message type at
 * its first dot, checks the facility and operation against the window's permissions, then looks
 * the type up in a fixed table and runs its handler only if the shell was built with that
 * facility. A path chosen in the save dialog is added to the record's admitted_paths, and the
 * text-file writer refuses any other path, so writing a file takes an earlier dialog.save in the
 * same window. blocking_file_dialog lets a worker thread wait for a dialog shown on the main
 * thread.
 */
#include "shell/window/page_facilities.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>

#include "engine/file_io.hpp"
#include "engine/utf8_text.hpp"
#include "shell/args_json.hpp"
#include "shell/window/file_chooser.hpp"
#include "shell/window/page_channel.hpp"
#include "shell/window/work_queues.hpp"

namespace tess {
namespace {

using OJson = nlohmann::ordered_json;

// Lenient reading: a missing or non-array list gives no filters, entries without a string name are
// skipped, and non-string extensions are dropped. For example
// [{"name":"Pictures","extensions":["png",3]},{"extensions":["jpg"]}] gives one filter, Pictures
// with "png".
std::vector<FileFilter> page_filters(const Json& options) {
    std::vector<FileFilter> filters;
    const auto list = options.find("filters");
    if (list == options.end() || !list->is_array()) return filters;
    for (const Json& f : *list) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
        FileFilter filter{f["name"].get<std::string>(), {}};
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const Json& ext : f["extensions"])
                if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
        filters.push_back(std::move(filter));
    }
    return filters;
}

void handle_dialog_save(Shell& shell, ShellWindowRecord& record, const Json& message) {
    // The id is copied because the dialog answers after this call has returned.
    const Json id = message["id"];
    static const Json no_options = Json::object();
    const auto given = message.find("options");
    // A missing or non-object options field is read as an empty object, so the lookups below need
    // no further checks.
    const Json& options = given != message.end() && given->is_object() ? *given : no_options;
    FileDialogRequest request{FileDialogRequest::Kind::save, page_filters(options), {}};
    // Only the last component becomes the suggestion: "/home/a/out.png" suggests "out.png".
    // g_path_get_basename gives "/" for a path of slashes and "." for an empty one, and neither is
    // suggested.
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        const std::string path = options["defaultPath"].get<std::string>();
        gchar* name = g_path_get_basename(path.c_str());
        if (std::string_view(name) != "/" && std::string_view(name) != ".")
            request.suggested_name = name;
        g_free(name);
    }
    show_file_chooser(
        record.window, request, [page = page_ref(shell, record), id](FileDialogAnswer answer) {
            // If the window no longer shows this page, the answer is dropped without a reply.
            ShellWindowRecord* record = record_of(page);
            if (!record) return;
            switch (answer.kind) {
                case FileDialogAnswer::Kind::cancelled:
                    // A cancelled dialog is not an error; the page gets null.
                    deliver(page.view, reply_ok(id, "null"));
                    return;
                case FileDialogAnswer::Kind::not_native:
                    deliver(page.view, reply_error(id, "Invalid path: " + answer.text));
                    return;
                case FileDialogAnswer::Kind::path:
                    break;
            }
            // The same lossy UTF-8 string is both admitted and returned, so a later
            // fs.writeTextFile that sends back the returned string matches the stored entry.
            std::string path = utf8_lossy(answer.text);
            record->admitted_paths.insert(path);
            deliver(page.view, reply_ok(id, to_json_text(OJson(path))));
        });
}

void handle_write_text_file(Shell& shell, ShellWindowRecord& record, const Json& message) {
    const Json id = message["id"];
    const auto path = message.find("path");
    const auto contents = message.find("contents");
    if (path == message.end() || !path->is_string() || contents == message.end() ||
        !contents->is_string()) {
        deliver(record.view,
                reply_error(id, "malformed request: fs.writeTextFile needs a path and contents"));
        return;
    }
    const std::string target = path->get<std::string>();
    // This is an exact string match, so the same file written another way, for example through a
    // link or with "//", is refused.
    if (!record.admitted_paths.contains(target)) {
        deliver(record.view, reply_error(id, "forbidden path: " + target +
                                                 " was not chosen in a dialog of this window"));
        return;
    }
    // The write runs on the pool with its own copies of target and text. Its reply goes through
    // deliver_later because the window may have closed by then.
    run_on_pool([page = page_ref(shell, record), id, target, text = contents->get<std::string>()] {
        const auto error = write_whole_file(target, text);
        deliver_later(page, error ? reply_error(id, "Failed to write file: " + *error)
                                  : reply_ok(id, "null"));
    });
}

void handle_open_url(Shell& shell, ShellWindowRecord& record, const Json& message) {
    const Json id = message["id"];
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) {
        deliver(record.view, reply_error(id, "malformed request: opener.openUrl needs a url"));
        return;
    }
    const std::string target = url->get<std::string>();
    const FacilityPermission* permission =
        facility_permission(*shell.ctx, record.config->label, "opener");
    // The URL passes if any glob in the opener's scope matches it, and an empty scope refuses
    // every URL. Once a pattern matches, the || skips the remaining glob_match calls.
    bool in_scope = false;
    for (const std::string& pattern : permission->scope)
        in_scope = in_scope || glob_match(pattern, target);
    if (!in_scope) {
        deliver(record.view,
                reply_error(id, "forbidden URL: " + target + " is outside the opener's scope"));
        return;
    }
    GError* error = nullptr;
    // On failure GTK sets error, and its message is passed on to the page.
    if (gtk_show_uri_on_window(record.window, target.c_str(), GDK_CURRENT_TIME, &error)) {
        deliver(record.view, reply_ok(id, "null"));
    } else {
        deliver(record.view,
                reply_error(id, std::string("cannot open ") + target + ": " + error->message));
        g_error_free(error);
    }
}

// Ties a message type to the facility the shell must have been built with and to the function that
// handles it.
struct FacilityOperation {
    std::string_view type;
    Facility facility;
    void (*handle)(Shell&, ShellWindowRecord&, const Json&);
};

constexpr FacilityOperation FACILITY_OPERATIONS[] = {
    {"dialog.save", Facility::file_dialogs, handle_dialog_save},
    {"fs.writeTextFile", Facility::file_access, handle_write_text_file},
    {"opener.openUrl", Facility::opener, handle_open_url},
};

}  // namespace

// "fs.writeTextFile" gives facility "fs" and operation "writeTextFile". A type with no dot, such
// as "dialog", gives facility "dialog" and an empty operation, because substr with npos takes the
// whole string.
void run_facility(Shell& shell, ShellWindowRecord& record, const PageMessage& message) {
    const std::string& type = message.type;
    const auto dot = type.find('.');
    const std::string facility = type.substr(0, dot);
    const std::string operation = dot == std::string::npos ? std::string() : type.substr(dot + 1);
    // Permission is checked before the table lookup. A permitted type that is missing from the
    // table, or whose facility the builder lacks, is answered "is not available".
    if (!permits(*shell.ctx, record.config->label, facility, operation)) {
        deliver(record.view, reply_error(message.id, type + " is not allowed for window " +
                                                         record.config->label));
        return;
    }
    for (const FacilityOperation& op : FACILITY_OPERATIONS) {
        if (op.type != type) continue;
        if (!has_facility(shell.builder, op.facility)) break;
        op.handle(shell, record, message.fields);
        return;
    }
    deliver(record.view, reply_error(message.id, type + " is not available"));
}

// Called on a worker: shows the dialog on the main thread and waits for the user.
FileDialogAnswer blocking_file_dialog(const std::weak_ptr<Shell>& weak,
                                      const FileDialogRequest& request) {
    // The promise is shared between the main-thread work and the dialog callback; the worker waits
    // on the future until one of them sets it.
    auto answer = std::make_shared<std::promise<FileDialogAnswer>>();
    std::future<FileDialogAnswer> future = answer->get_future();
    on_main_thread([weak, request, answer] {
        const auto shell = weak.lock();
        // The dialog is parented on the first window. With no shell or no window, a default answer
        // is set at once and no dialog is shown.
        GtkWindow* parent =
            shell && !shell->windows.empty() ? shell->windows.front()->window : nullptr;
        if (!parent) {
            answer->set_value({});
            return;
        }
        show_file_chooser(parent, request,
                          [answer](FileDialogAnswer a) { answer->set_value(std::move(a)); });
    });
    // The calling worker blocks here until the user answers or no parent is found.
    return future.get();
}

}  // namespace tess
