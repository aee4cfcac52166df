#include "window_harness.hpp"
