// Ends the test program when a call that must return at once blocks instead (a
// FIFO opened for reading waits for a writer forever), so that such a fault
// fails the test rather than hanging the run.
#pragma once

#include <signal.h>
#include <unistd.h>

namespace tess {

class Watchdog {
  public:
    explicit Watchdog(unsigned seconds) {
        struct sigaction action {};
        action.sa_handler = [](int) {
            const char text[] = "watchdog: a call that must not block did not return\n";
            (void)!::write(STDERR_FILENO, text, sizeof text - 1);
            ::_exit(1);
        };
        ::sigaction(SIGALRM, &action, nullptr);
        ::alarm(seconds);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { ::alarm(0); }
};

}  // namespace tess
