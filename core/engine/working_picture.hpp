// The tone curve on the working picture, and the 3-bit copy of it that the
// palette clustering reads.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/color_text.hpp"
#include "engine/picture.hpp"

namespace tess {

// Red, green and blue through `lut` when it has exactly 256 entries; alpha stays.
void apply_curve(Picture& picture, const std::vector<std::uint8_t>& lut);

// Transparent pixels as `fill`, every pixel opaque, every channel at its 3-bit
// level. Pixels with some alpha keep their colour: nothing is mixed in.
Picture three_bit_copy(const Picture& working, Rgba fill);

}  // namespace tess
