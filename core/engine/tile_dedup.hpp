// The unique tile patterns of a picture, shared by the conversion and the exports:
// the blank pattern first, the others in the order of the first tile that uses
// each. A linear search over whole 32-byte patterns: a picture has at most a few
// thousand, and the order must be that of first use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/picture.hpp"
#include "engine/tile_encoder.hpp"
#include "engine/tile_palette.hpp"

namespace tess {

struct TileDedup {
    std::vector<TilePattern> unique;  // unique[0] is the blank pattern
    std::vector<std::uint64_t> tile_to_unique;
    std::uint64_t encoded_tiles = 0;  // tiles not flagged empty
};

// What a caller may watch, for diagnostics of its own: each tile not flagged
// empty just before it is encoded, with its palette number and palette, and
// then the index its pattern took (`added` when the pattern was new).
struct DedupWatch {
    std::function<void(std::size_t tile, std::uint64_t palette_number,
                       const std::vector<std::string>& palette)>
        before_encode;
    std::function<void(std::size_t tile, const TilePattern& pattern, std::uint64_t index,
                       bool added)>
        after_encode;
};

TileDedup deduplicate_tiles(const Picture& picture,
                            const std::vector<std::vector<std::string>>& palettes,
                            const std::vector<std::uint64_t>& tile_palette_map,
                            const std::vector<bool>& empty_tiles, const DedupWatch& watch = {});

}  // namespace tess
