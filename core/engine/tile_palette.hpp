// Which palette a tile is drawn, encoded and placed in the BAT with: the one rule
// for the rendering, the tile patterns and both exports. Every list may be
// shorter than the picture's tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess {

inline bool tile_is_empty(const std::vector<bool>& empty_tiles, std::size_t t) {
    return t < empty_tiles.size() && empty_tiles[t];
}

// Tile t's entry in the tile palette map; palette 0 when the map has no entry
// or the tile is flagged empty.
inline std::uint64_t tile_palette_number(const std::vector<std::uint64_t>& tile_palette_map,
                                         const std::vector<bool>& empty_tiles, std::size_t t) {
    if (tile_is_empty(empty_tiles, t) || t >= tile_palette_map.size()) return 0;
    return tile_palette_map[t];
}

// Palette `number` of the list, or a palette of no colours when there is none.
template <class Palette>
const Palette& palette_or_none(const std::vector<Palette>& palettes, std::uint64_t number) {
    static const Palette none{};
    return number < palettes.size() ? palettes[number] : none;
}

// The palette of tile t, by the rule above.
template <class Palette>
const Palette& tile_palette(const std::vector<Palette>& palettes,
                            const std::vector<std::uint64_t>& tile_palette_map,
                            const std::vector<bool>& empty_tiles, std::size_t t) {
    return palette_or_none(palettes, tile_palette_number(tile_palette_map, empty_tiles, t));
}

}  // namespace tess
