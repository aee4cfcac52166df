// The program's entry: everything happens in run.
#include "shell/window/run.hpp"

int main() {
    return tess::run();
}
