// The three facilities the page reaches besides the commands: the save dialog,
// the text-file writer (only for paths that a dialog of the same page returned)
// and the opener of links, each checked against the window's permissions.
#pragma once

#include <memory>

#include "shell/page_message.hpp"
#include "shell/window/shell_records.hpp"

namespace tess {

// Main thread: runs the facility operation that `message` names, or answers
// why not.
void run_facility(Shell& shell, ShellWindowRecord& record, const PageMessage& message);

// Called on a worker: shows the dialog on the main thread and waits for the user.
FileDialogAnswer blocking_file_dialog(const std::weak_ptr<Shell>& weak,
                                      const FileDialogRequest& request);

}  // namespace tess
