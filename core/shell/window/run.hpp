// Start-up: assemble the shell, build the application context on its own thread,
// then run the window's event loop until the window is closed.
#pragma once

namespace tess {

// Returns the exit status once the last window has closed; a start-up failure
// ends the process with status 101 after a message on standard error.
int run();

}  // namespace tess
