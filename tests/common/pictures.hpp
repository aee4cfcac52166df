// Small pictures drawn by a function of their coordinates, for the engine's tests.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/colour_text.hpp"
#include "engine/picture.hpp"

namespace tess::testing_support {

using PixelFn = std::function<Rgba(std::uint32_t, std::uint32_t)>;

inline Picture make_picture(std::uint32_t w, std::uint32_t h, const PixelFn& at) {
    Picture p(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgba c = at(x, y);
            std::uint8_t* px = p.pixel(x, y);
            px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = c.a;
        }
    return p;
}

}  // namespace tess::testing_support
