// The 16-bit words both exports write: BAT cells and palette colours.
//
// A BAT word holds the palette number in bits 12-15 and the VRAM word address of
// the cell's pattern, divided by 16, in bits 0-11; the address wraps at 65536, so
// the low four bits of the base and everything from bit 16 up never show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Where the picture sits in the BAT, in cells.
struct BatLayout {
    std::uint32_t bat_width = 0;
    std::uint32_t bat_height = 0;
    std::uint32_t offset_x = 0;
    std::uint32_t offset_y = 0;
};

// The picture's side of the BAT: its tile grid and what every tile shows.
struct BatTiles {
    std::uint32_t tiles_x = 0;
    std::uint32_t tiles_y = 0;
    const std::vector<std::uint64_t>& tile_to_pattern;
    const std::vector<std::uint64_t>& tile_palette_map;
    const std::vector<bool>& empty_tiles;
};

// Large enough for any BAT the console can hold many times over; beyond it the
// reply could not be allocated.
inline constexpr std::uint64_t MAX_BAT_CELLS = 4096ull * 4096ull;

std::uint16_t bat_word(std::uint64_t palette, std::uint64_t pattern, std::uint32_t vram_base);

// The word of the cell at (column, row). Offsets are subtracted as signed 32-bit
// differences, so a cell left of or above the picture is outside it.
std::uint16_t cell_bat_word(std::uint32_t column, std::uint32_t row, const BatLayout& layout,
                            const BatTiles& tiles, std::uint32_t vram_base);

// Green in bits 6-8, red in 3-5, blue in 0-2; 0 for a text that is not a colour.
std::uint16_t palette_word(std::string_view color_text);

// The palette word of palettes[p][c], 0 where that palette or colour is missing.
std::uint16_t palette_word_at(const std::vector<std::vector<std::string>>& palettes, std::size_t p,
                              std::size_t c);

}  // namespace tess
