// A picture's orientation as EXIF numbers it, and the turn that shows the
// stored rows upright.
#pragma once

#include <cstdint>

#include "engine/picture.hpp"

namespace tess {

// How the stored rows turn to show the picture upright, numbered as EXIF does.
enum class Orientation : std::uint8_t {
    normal = 1,
    flip_x,      // mirrored left to right
    rotate_180,  //
    flip_y,      // mirrored top to bottom
    transpose,   // stored row r is upright column r
    rotate_90,   // turned a quarter clockwise to show it
    transverse,  // transpose and a half turn
    rotate_270,  // turned a quarter anticlockwise to show it
};

// Orientations 5 to 8 exchange width and height.
bool swaps_sides(Orientation orientation);
// The stored picture turned upright; `normal` gives it back as it is.
Picture upright(Picture stored, Orientation orientation);

}  // namespace tess
