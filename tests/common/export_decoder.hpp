// The binary export read back as the console would show it: each BAT cell's word
// gives a palette and a pattern, the pattern's four planes give each pixel's
// colour number, the palette word its 9-bit colour. Written from the console's
// format alone, not from the export's code, so that the two can disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tess::testing_support {

struct ExportedBinaries {
    const std::vector<std::uint8_t>& bat;
    const std::vector<std::uint8_t>& tiles;
    const std::vector<std::uint8_t>& palettes;
    bool bat_big_endian = false;
    bool tiles_big_endian = false;
    bool pal_big_endian = false;
    std::uint32_t bat_width = 0;
    std::uint32_t bat_height = 0;
    std::uint32_t vram_base = 0;
};

inline std::uint16_t word_in(const std::vector<std::uint8_t>& bytes, std::size_t i,
                             bool big_endian) {
    const std::uint16_t a = bytes.at(2 * i), b = bytes.at(2 * i + 1);
    return big_endian ? static_cast<std::uint16_t>(a << 8 | b)
                      : static_cast<std::uint16_t>(b << 8 | a);
}

struct BatCell {
    std::uint16_t word = 0;
    std::uint32_t palette = 0;
    std::uint32_t pattern = 0;  // counted from the VRAM base
};

inline BatCell bat_cell(const ExportedBinaries& e, std::uint32_t column, std::uint32_t row) {
    BatCell cell;
    cell.word = word_in(e.bat, std::size_t{row} * e.bat_width + column, e.bat_big_endian);
    cell.palette = cell.word >> 12;
    cell.pattern = ((cell.word & 0xFFFu) - (e.vram_base >> 4)) & 0xFFFu;
    return cell;
}

// Colour number 0-15 of pixel (x, y) of a pattern: rows of two bytes, planes 0
// and 1 in the first sixteen bytes, 2 and 3 in the next; little-endian swaps
// the bytes of each pair.
inline std::uint32_t pattern_pixel(const ExportedBinaries& e, std::uint32_t pattern,
                                   std::uint32_t x, std::uint32_t y) {
    const std::size_t swap = e.tiles_big_endian ? 0 : 1;
    const auto plane = [&](std::size_t b) {
        return (e.tiles.at(std::size_t{pattern} * 32 + (b ^ swap)) >> (7 - x)) & 1u;
    };
    return plane(2 * y) | plane(2 * y + 1) << 1 | plane(16 + 2 * y) << 2 | plane(17 + 2 * y) << 3;
}

// The 9-bit colour (green 6-8, red 3-5, blue 0-2) of the picture's pixel (x, y),
// its tile placed at cell (offset_x, offset_y) and on; nothing where the cell
// is outside the BAT.
inline std::optional<std::uint16_t> screen_color(const ExportedBinaries& e, std::uint32_t offset_x,
                                                 std::uint32_t offset_y, std::uint32_t x,
                                                 std::uint32_t y) {
    const std::uint32_t column = offset_x + x / 8, row = offset_y + y / 8;
    if (column >= e.bat_width || row >= e.bat_height) return std::nullopt;
    const BatCell cell = bat_cell(e, column, row);
    const std::uint32_t index = pattern_pixel(e, cell.pattern, x % 8, y % 8);
    return word_in(e.palettes, cell.palette * 16 + index, e.pal_big_endian);
}

// A pixel's 8-bit channels as the 9-bit colour they round down to.
inline std::uint16_t nine_bit(const std::uint8_t* rgb) {
    return static_cast<std::uint16_t>((rgb[1] >> 5) << 6 | (rgb[0] >> 5) << 3 | rgb[2] >> 5);
}

}  // namespace tess::testing_support
