// The program's entry: the allocator is set for a long session before any
// thread starts, then everything happens in run.
#include "shell/commands.hpp"
#include "shell/window/run.hpp"

int main() {
    tess::tune_allocator_for_long_run();
    return tess::run();
}
