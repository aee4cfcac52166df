// Tiles into at most sixteen palettes of sixteen colours (build_palettes_for_tiles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/picture.hpp"

namespace tess {

using Palette = std::vector<std::string>;

struct PaletteBuildResult {
    std::vector<Palette> palettes16;            // 16 palettes of 16 colour texts, final order
    std::vector<std::uint64_t> tile_palette_map;  // final palette number per tile
    std::vector<Palette> palettes_raw;          // the same palettes, unpadded
    std::vector<bool> empty_tiles;              // one flag per tile
};

// `picture` is the 3-bit copy (every channel a 3-bit level, alpha 255). Writes the
// clustering log and one line on standard error.
PaletteBuildResult build_palettes_for_tiles(const Picture& picture, std::uint8_t palette_count,
                                            std::string_view background_color,
                                            const std::vector<std::int32_t>& palette_group_constraints,
                                            std::uint64_t seed);

}  // namespace tess
