// A picture as the engine and the exports hold it: 8-bit RGBA, rows from the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/console_format.hpp"

namespace tess {

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

    Picture() = default;
    Picture(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), rgba(std::size_t{w} * h * 4, 0) {}

    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
        return rgba.data() + (std::size_t{y} * width + x) * 4;
    }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return rgba.data() + (std::size_t{y} * width + x) * 4;
    }
    std::uint32_t tiles_x() const { return width / TILE_SIDE; }
    std::uint32_t tiles_y() const { return height / TILE_SIDE; }
    std::size_t tile_count() const { return std::size_t{tiles_x()} * tiles_y(); }
};

}  // namespace tess
