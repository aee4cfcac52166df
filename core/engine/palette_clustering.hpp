// Tiles into at most sixteen palettes of sixteen colours (build_palettes_for_tiles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/console_format.hpp"
#include "engine/picture.hpp"

namespace tess {

using Palette = std::vector<std::string>;

struct PaletteBuildResult {
    std::vector<Palette> palettes16;              // 16 palettes of 16 colour texts, final order
    std::vector<std::uint64_t> tile_palette_map;  // final palette number per tile
    std::vector<Palette> palettes_raw;            // the same palettes, unpadded
    std::vector<bool> empty_tiles;                // one flag per tile
};

// What the clustering log shows, in working palette numbers: the palettes after
// seeding and the constrained colours, then for each iteration the tiles its
// assignment gave every palette and the palettes its update built.
struct ClusteringTrace {
    std::uint64_t seed = 0;
    std::vector<Palette> initial;
    struct Iteration {
        std::vector<std::uint64_t> tiles;
        std::vector<Palette> palettes;
    };
    std::vector<Iteration> iterations;
};

struct PaletteClustering {
    PaletteBuildResult result;
    ClusteringTrace trace;
};

// The clustering itself, with no side effect. `picture` is the 3-bit copy (every
// channel a 3-bit level, alpha 255).
PaletteClustering cluster_palettes(const Picture& picture, std::uint8_t palette_count,
                                   std::string_view background_color,
                                   const std::vector<std::int32_t>& palette_group_constraints,
                                   std::uint64_t seed);

// cluster_palettes, with its log written.
PaletteBuildResult build_palettes_for_tiles(
    const Picture& picture, std::uint8_t palette_count, std::string_view background_color,
    const std::vector<std::int32_t>& palette_group_constraints, std::uint64_t seed);

}  // namespace tess
