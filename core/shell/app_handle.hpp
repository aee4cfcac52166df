// What the shell gives a command besides its arguments: the event broadcast, the
// worker threads for the dialog commands, and the file dialogs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    enum class Kind { open, save };
    Kind kind = Kind::open;
    std::vector<FileFilter> filters;
    std::string suggested_name;  // save dialogs only
};

// What the user answered: nothing chosen, a native path (its bytes, not necessarily
// UTF-8), or an entry that is no native path (`text` then describes it).
struct FileDialogAnswer {
    enum class Kind { cancelled, path, not_native };
    Kind kind = Kind::cancelled;
    std::string text;
};

// Called on a worker thread; blocks until the dialog is answered.
using FileDialog = std::function<FileDialogAnswer(const FileDialogRequest&)>;

struct AppHandle {
    // Sends `payload_json` under `event` to every listener of every window.
    std::function<void(std::string_view event, const std::string& payload_json)> emit;
    // Runs a task on a worker thread; nobody joins it.
    std::function<void(std::function<void()>)> spawn;
    // Empty where there is no window (the harness): dialog commands then fail.
    FileDialog file_dialog;
};

}  // namespace tess
