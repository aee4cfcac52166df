/*
 * Turns a stored RGBA picture upright by copying each output pixel from the stored position its
 * orientation maps to; orientations 5 to 8 also swap width and height.
 */
#include "engine/picture_orientation.hpp"

#include <cstring>

namespace tess {

bool swaps_sides(Orientation orientation) {
    // Relies on the enum order: transpose through rotate_270 are the last four values.
    return orientation >= Orientation::transpose;
}

Picture upright(Picture stored, Orientation orientation) {
    if (orientation == Orientation::normal) return stored;
    const std::uint32_t w = stored.width, h = stored.height;
    const bool swap = swaps_sides(orientation);
    Picture out(swap ? h : w, swap ? w : h);
    // The stored pixel shown at (x, y), per orientation.
    const auto source = [&](std::uint32_t x, std::uint32_t y) -> const std::uint8_t* {
        switch (orientation) {
            case Orientation::flip_x:
                return stored.pixel(w - 1 - x, y);
            case Orientation::rotate_180:
                return stored.pixel(w - 1 - x, h - 1 - y);
            case Orientation::flip_y:
                return stored.pixel(x, h - 1 - y);
            case Orientation::transpose:
                return stored.pixel(y, x);
            case Orientation::rotate_90:
                // Output (x, y) reads stored column y of row h-1-x: with w = 4 and h = 3, the
                // top-left output pixel is stored (0, 2), the bottom-left corner, where a
                // clockwise quarter turn puts it.
                return stored.pixel(y, h - 1 - x);
            case Orientation::transverse:
                return stored.pixel(w - 1 - y, h - 1 - x);
            case Orientation::rotate_270:
                return stored.pixel(w - 1 - y, x);
            case Orientation::normal:
                break;
        }
        return stored.pixel(x, y);
    };
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) std::memcpy(out.pixel(x, y), source(x, y), 4);
    return out;
}

}  // namespace tess
