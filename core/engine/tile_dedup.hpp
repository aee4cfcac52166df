// The unique tile patterns of a picture, shared by the conversion and the exports:
// the blank pattern first, the others in the order of the first tile that uses
// each. A linear search over whole 32-byte patterns: a picture has at most a few
// thousand, and the order must be that of first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/picture.hpp"
#include "engine/tile_encoder.hpp"

namespace tess {

struct TileDedup {
    std::vector<TilePattern> unique;  // unique[0] is the blank pattern
    std::vector<std::uint64_t> tile_to_unique;
    std::uint64_t encoded_tiles = 0;  // tiles not flagged empty
};

// The index of `pattern` in `unique`, appending it when it is new. `heads` holds
// the first eight bytes of every pattern of `unique`, in the same order, so that
// the linear search scans one small contiguous array and compares whole patterns
// only where the heads agree.
std::uint64_t find_or_add_pattern(std::vector<TilePattern>& unique,
                                  std::vector<std::uint64_t>& heads, const TilePattern& pattern);

// The palette that tile `t` is encoded with: palettes[map[t]], palette 0 when the
// map has no entry, and an empty palette when there is no such palette.
const std::vector<std::string>& tile_palette(const std::vector<std::vector<std::string>>& palettes,
                                             const std::vector<std::uint64_t>& map, std::size_t t);
inline bool tile_is_empty(const std::vector<bool>& empty_tiles, std::size_t t) {
    return t < empty_tiles.size() && empty_tiles[t];
}

TileDedup deduplicate_tiles(const Picture& picture,
                            const std::vector<std::vector<std::string>>& palettes,
                            const std::vector<std::uint64_t>& tile_palette_map,
                            const std::vector<bool>& empty_tiles);

}  // namespace tess
