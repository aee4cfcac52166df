// Small pictures drawn by a function of their coordinates, for the engine's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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

// The CRC of PNG chunks.
inline std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG whose header claims w x h, with the pixels of the picture it was: what
// a decoder sees before the first pixel is that size.
inline std::vector<std::uint8_t> png_claiming(std::vector<std::uint8_t> png, std::uint32_t w,
                                              std::uint32_t h) {
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put32(16, w);
    put32(20, h);
    put32(29, crc32(png.data() + 12, 17));  // IHDR type and data
    return png;
}

}  // namespace tess::testing_support
