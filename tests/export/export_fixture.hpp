// A 16x16 picture of four tiles with what the exports make of it.
//
//   tile 0: black, flagged empty
//   tile 1: white with one red pixel at (1,0), palette 0 -> pattern 1
//   tile 2: green left column on black, palette 1       -> pattern 2
//   tile 3: white left column on black, palette 0       -> pattern 2 again: the
//           same indices with another palette share one pattern
#pragma once

#include <cstdint>
#include <vector>

#include "engine/picture.hpp"
#include "export/export_source.hpp"

namespace tess::fixture {

inline void paint(Picture& p, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
    std::uint8_t* px = p.pixel(x, y);
    px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
}

inline Picture four_tiles() {
    Picture p(16, 16);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) paint(p, x, y, 0, 0, 0);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 8; x < 16; ++x) paint(p, x, y, 255, 255, 255);
    paint(p, 9, 0, 255, 0, 0);
    for (std::uint32_t y = 8; y < 16; ++y) {
        paint(p, 0, y, 0, 255, 0);
        paint(p, 8, y, 255, 255, 255);
    }
    return p;
}

// BAT 3x3 at VRAM $4000 with the picture at cell (1,1).
inline ExportSource four_tiles_source() {
    ExportSource s;
    s.palettes = {{"#000000", "#FFFFFF", "#FF0000"}, {"#000000", "#00FF00"}};
    s.tile_palette_map = {0, 0, 1, 0};
    s.empty_tiles = {true, false, false, false};
    s.vram_base_address = 0x4000;
    s.bat = {3, 3, 1, 1};
    return s;
}

// The patterns as encoded: blank, then tiles 1 and 2.
inline std::vector<std::uint8_t> four_tiles_patterns() {
    std::vector<std::uint8_t> bytes(96, 0);
    bytes[32] = 0xBF, bytes[33] = 0x40;
    for (int r = 1; r < 8; ++r) bytes[32 + 2 * r] = 0xFF;
    for (int r = 0; r < 8; ++r) bytes[64 + 2 * r] = 0x80;
    return bytes;
}

inline const std::vector<std::uint16_t> FOUR_TILES_BAT = {
    0x0400, 0x0400, 0x0400,  //
    0x0400, 0x0400, 0x0401,  // tile 0 is empty
    0x0400, 0x1402, 0x0402,
};

}  // namespace tess::fixture
