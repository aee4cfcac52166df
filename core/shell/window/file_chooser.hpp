// The native open and save dialogs. They live on the main thread; a worker that
// needs an answer hands the request over and waits.
#pragma once

#include <functional>

#include "shell/app_handle.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tess {

// Main thread only: shows the dialog, modal to `parent`, and calls `done` once with
// the answer. Returns at once.
void show_file_chooser(GtkWindow* parent, const FileDialogRequest& request,
                       std::function<void(FileDialogAnswer)> done);

// Runs `work` on the main thread and returns at once (any thread).
void on_main_thread(std::function<void()> work);

}  // namespace tess
