/*
 * Hands each input to the shared colour-text round-trip check.
 */
#include "fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tess::fuzz::color_text(data, size);
    return 0;
}
