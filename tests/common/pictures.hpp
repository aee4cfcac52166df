// Small pictures drawn by a function of their coordinates, for the engine's tests,
// and the sixteen greys that index tests paint with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/color_text.hpp"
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

inline Rgba pixel_at(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* px = p.pixel(x, y);
    return {px[0], px[1], px[2], px[3]};
}

// An opaque picture whose pixels are colors[index_at(x, y)].
template <class F>
Picture indexed_picture(std::uint32_t w, std::uint32_t h, const std::vector<Rgba>& colors,
                        F index_at) {
    return make_picture(w, h, [&](std::uint32_t x, std::uint32_t y) {
        Rgba c = colors[index_at(x, y)];
        c.a = 255;
        return c;
    });
}

// Grey i * 17 at index i, as colours and as a palette.
inline std::vector<Rgba> grey_colors() {
    std::vector<Rgba> colors;
    for (int i = 0; i < 16; ++i)
        colors.push_back({std::uint8_t(i * 17), std::uint8_t(i * 17), std::uint8_t(i * 17), 255});
    return colors;
}
inline std::vector<std::string> grey_palette() {
    std::vector<std::string> palette;
    for (const Rgba& c : grey_colors()) palette.push_back(format_hex_color(c.r, c.g, c.b));
    return palette;
}

}  // namespace tess::testing_support
