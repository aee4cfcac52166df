/*
 * Packs cells and colours into the 16-bit words both exports write; a cell outside the picture
 * gets palette 0 and pattern 0, and an empty tile also shows pattern 0.
 */
#include "export/bat_words.hpp"

#include "engine/color_text.hpp"
#include "engine/tile_palette.hpp"

namespace tess {

std::uint16_t bat_word(std::uint64_t palette, std::uint64_t pattern, std::uint32_t vram_base) {
    // With vram_base 0x4000 and pattern 5: 0x4000 >> 4 = 0x400, plus 5 = 0x405, kept to 12 bits.
    const std::uint64_t address = ((vram_base >> 4) + (pattern & 0xFFF)) & 0xFFF;
    return static_cast<std::uint16_t>(((palette & 0xF) << 12) | address);
}

std::uint16_t cell_bat_word(std::uint32_t column, std::uint32_t row, const BatLayout& layout,
                            const BatTiles& tiles, std::uint32_t vram_base) {
    // Column 2 with offset 5 wraps to 0xFFFFFFFD, which is -3 as int32, so the cell counts as
    // outside.
    const auto tx = static_cast<std::int32_t>(column - layout.offset_x);
    const auto ty = static_cast<std::int32_t>(row - layout.offset_y);
    if (tx < 0 || ty < 0 || static_cast<std::uint32_t>(tx) >= tiles.tiles_x ||
        static_cast<std::uint32_t>(ty) >= tiles.tiles_y) {
        return bat_word(0, 0, vram_base);
    }
    const std::size_t t = std::size_t{static_cast<std::uint32_t>(ty)} * tiles.tiles_x +
                          static_cast<std::uint32_t>(tx);
    const std::uint64_t pattern =
        tile_is_empty(tiles.empty_tiles, t) || t >= tiles.tile_to_pattern.size()
            ? 0
            : tiles.tile_to_pattern[t];
    return bat_word(tile_palette_number(tiles.tile_palette_map, tiles.empty_tiles, t), pattern,
                    vram_base);
}

std::uint16_t palette_word(std::string_view color_text) {
    const auto c = parse_hex_color(color_text);
    if (!c) return 0;
    // Keeps each channel's top 3 bits: r 0xFF, g 0x80, b 0x20 give 7, 4, 1, so (4 << 6) | (7 << 3)
    // | 1 = 0x139.
    return static_cast<std::uint16_t>(((c->g >> 5) << 6) | ((c->r >> 5) << 3) | (c->b >> 5));
}

std::uint16_t palette_word_at(const std::vector<std::vector<std::string>>& palettes, std::size_t p,
                              std::size_t c) {
    if (p >= palettes.size() || c >= palettes[p].size()) return 0;
    return palette_word(palettes[p][c]);
}

}  // namespace tess
