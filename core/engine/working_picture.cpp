/*
 * Runs colour channels through a tone table in place, and makes an opaque copy cut to level3's
 * levels, transparent pixels first taking the fill colour.
 */
#include "engine/working_picture.hpp"

#include <array>

namespace tess {

void apply_curve(Picture& picture, const std::vector<std::uint8_t>& lut) {
    // A table of any other size leaves the picture untouched.
    if (lut.size() != 256) return;
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) picture.rgba[i + c] = lut[picture.rgba[i + c]];
    }
}

Picture three_bit_copy(const Picture& working, Rgba fill) {
    std::array<std::uint8_t, 256> level{};
    // level3 runs once per byte value here, so each channel below is a single lookup.
    for (int v = 0; v < 256; ++v) level[v] = level3(static_cast<std::uint8_t>(v));
    Picture out = working;
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
        std::uint8_t* px = out.rgba.data() + i;
        if (px[3] == 0) {
            px[0] = fill.r;
            px[1] = fill.g;
            px[2] = fill.b;
        }
        px[0] = level[px[0]];
        px[1] = level[px[1]];
        px[2] = level[px[2]];
        px[3] = 255;
    }
    return out;
}

}  // namespace tess
