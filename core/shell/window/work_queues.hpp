// The shell's worker threads: one delivers the page's command requests in the
// order they came, so that a long conversion leaves the window live; a small pool
// runs the dialog commands and the page's file writes.
#pragma once

#include <functional>

namespace tess {

// Runs `job` on the delivery thread after every job handed to it before.
void deliver_in_order(std::function<void()> job);

// Runs `job` on one of the pool's threads; nobody joins it.
void run_on_pool(std::function<void()> job);

}  // namespace tess
