/*
 * Carries out the three dialog commands. Each handler decodes its arguments, checks that the
 * AppHandle has a file_dialog, asks it for a path through chosen_path, and turns the outcome into
 * a compact JSON reply. open_image only reports the path. save_project writes the page's text to
 * the chosen path. load_project reads a regular file of at most MAX_PROJECT_FILE_BYTES and insists
 * on UTF-8. dialog_command_task finds the name in DIALOG_COMMANDS and wraps its handler in a task
 * that owns its inputs and replies through run_guarded.
 */
#include "shell/dialog_commands.hpp"

#include <new>

#include "engine/picture_formats.hpp"
#include "engine/utf8_text.hpp"
#include "export/export_folder.hpp"

namespace tess {
namespace {

using OJson = nlohmann::ordered_json;

// Built once, during static initialisation: one extension per PICTURE_FORMATS entry, in table
// order.
const FileFilter IMAGE_FILTER = [] {
    FileFilter filter{"Images", {}};
    for (const PictureFormat& format : PICTURE_FORMATS)
        filter.extensions.emplace_back(format.extension);
    return filter;
}();
const FileFilter PROJECT_FILTER{"Tessaline Project", {"tsq"}};
constexpr std::string_view DEFAULT_PROJECT_NAME = "project.tsq";
constexpr std::string_view NUL_PATH_TEXT = "Invalid path: it contains a NUL character";

// A chosen path becomes a JSON string, and a cancel becomes JSON null.
std::string path_reply(const std::optional<std::string>& path) {
    return to_json_text(path ? OJson(*path) : OJson(nullptr));
}

// The dialog's answer as a path text; nothing when cancelled.
std::expected<std::optional<std::string>, std::string> chosen_path(
    const AppHandle& app, const FileDialogRequest& request) {
    const FileDialogAnswer answer = app.file_dialog(request);
    // A cancel is an empty success and a not_native answer is an error carrying the dialog's text.
    // Only a path answer falls through to the return, where its text goes through utf8_lossy.
    switch (answer.kind) {
        case FileDialogAnswer::Kind::cancelled:
            return std::nullopt;
        case FileDialogAnswer::Kind::not_native:
            return std::unexpected("Invalid path: " + answer.text);
        case FileDialogAnswer::Kind::path:
            break;
    }
    return utf8_lossy(answer.text);
}

CommandOutcome no_dialog(std::string_view command) {
    return {false, "no file dialog is available here for command `" + std::string(command) + "`"};
}

// The command takes no arguments, so `args` is not read.
CommandOutcome run_open_image(const AppHandle& app, const Json&) {
    if (!app.file_dialog) return no_dialog("open_image");
    return {true, path_reply(open_image(app))};
}

// Both arguments are decoded before the dialog check, so a bad argument is reported even where no
// dialog exists.
CommandOutcome run_save_project(const AppHandle& app, const Json& args) {
    auto content = decode_arg<std::string>(args, "save_project", "content");
    if (!content) return {false, content.error()};
    auto default_path = decode_arg<std::optional<std::string>>(args, "save_project", "defaultPath");
    if (!default_path) return {false, default_path.error()};
    if (!app.file_dialog) return no_dialog("save_project");
    const auto saved = save_project(app, std::move(*content), std::move(*default_path));
    if (!saved) return {false, saved.error()};
    return {true, path_reply(*saved)};
}

CommandOutcome run_load_project(const AppHandle& app, const Json&) {
    if (!app.file_dialog) return no_dialog("load_project");
    const auto loaded = load_project(app);
    if (!loaded) return {false, loaded.error()};
    // A cancel replies null, and a loaded file replies with the two-element array [path, content].
    if (!*loaded) return {true, to_json_text(OJson(nullptr))};
    return {true, to_json_text(OJson::array({(*loaded)->first, (*loaded)->second}))};
}

using DialogHandler = CommandOutcome (*)(const AppHandle&, const Json&);

struct DialogCommand {
    std::string_view name;
    DialogHandler handler;
};

// Searched in order by name; the names are string_views into this static table, so a task may keep
// them for as long as it likes.
constexpr DialogCommand DIALOG_COMMANDS[] = {
    {"open_image", run_open_image},
    {"save_project", run_save_project},
    {"load_project", run_load_project},
};

}  // namespace

// Works on the text alone, with no file system lookup. Trailing slashes and "." components are
// peeled off repeatedly: "/docs/./" becomes "/docs/." then "/docs/" then "/docs", which gives
// "docs". "/", "" and "a/.." give the default name instead.
std::string suggested_project_name(const std::optional<std::string>& default_path) {
    if (!default_path) return std::string(DEFAULT_PROJECT_NAME);
    std::string_view rest = *default_path;
    for (;;) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest == "." || rest.ends_with("/.")) {
            rest.remove_suffix(1);
            continue;
        }
        break;
    }
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "..") return std::string(DEFAULT_PROJECT_NAME);
    return std::string(name);
}

std::optional<std::string> open_image(const AppHandle& app) {
    // An answer that is no native path counts as a cancel here.
    auto path = chosen_path(app, {FileDialogRequest::Kind::open, {IMAGE_FILTER}, {}});
    // An error from chosen_path, which can only be a not_native answer, is dropped here.
    return path ? *path : std::nullopt;
}

std::expected<std::optional<std::string>, std::string> save_project(
    const AppHandle& app, std::string content, std::optional<std::string> default_path) {
    // The dialog would take the name only up to the NUL.
    if (default_path && default_path->find('\0') != std::string::npos)
        return std::unexpected(std::string(NUL_PATH_TEXT));
    auto path = chosen_path(
        app,
        {FileDialogRequest::Kind::save, {PROJECT_FILTER}, suggested_project_name(default_path)});
    // A cancel or an error is returned unchanged; only a chosen path is written to.
    if (!path || !*path) return path;
    if (auto error = write_whole_file(**path, content))
        return std::unexpected("Failed to write project file: " + *error);
    return path;
}

std::expected<std::optional<ProjectFile>, std::string> load_project(const AppHandle& app) {
    auto path = chosen_path(app, {FileDialogRequest::Kind::open, {PROJECT_FILTER}, {}});
    if (!path) return std::unexpected(path.error());
    if (!*path) return std::nullopt;
    auto content = read_regular_file(**path, MAX_PROJECT_FILE_BYTES);
    if (!content)
        return std::unexpected("Failed to read project file: " +
                               file_refusal_text(**path, std::move(content.error())));
    // The file is returned as text, so bytes that are not UTF-8 are refused here rather than
    // passed to the page.
    if (!is_valid_utf8(*content))
        return std::unexpected(
            std::string("Failed to read project file: stream did not contain valid UTF-8"));
    return ProjectFile{std::move(**path), std::move(*content)};
}

std::optional<std::function<void()>> dialog_command_task(const AppHandle& app,
                                                         std::string_view name, const Json& args,
                                                         ReplyChannel reply) {
    for (const DialogCommand& command : DIALOG_COMMANDS) {
        if (command.name != name) continue;
        // The task outlives this call: it owns copies of everything it reads.
        Json owned;
        // Copying a large argument tree can fail. The task returned then only replies with the
        // out-of-memory failure when it runs, so every request still gets an answer.
        try {
            owned = args;
        } catch (const std::bad_alloc&) {
            return [reply = std::move(reply), name = command.name] {
                reply({false, out_of_memory_text(name)});
            };
        }
        // `app` and `command` are copied by value. The handler runs inside run_guarded, which
        // turns any exception it throws into a failure reply.
        return [app, args = std::move(owned), reply = std::move(reply), command] {
            reply(run_guarded(command.name, [&] { return command.handler(app, args); }));
        };
    }
    return std::nullopt;
}

}  // namespace tess
