#include "engine/tile_dedup.hpp"

#include <cstring>

namespace tess {

std::uint64_t find_or_add_pattern(std::vector<TilePattern>& unique, const TilePattern& pattern) {
    // Still a whole-pattern linear search in list order; comparing the first eight
    // bytes inline first skips most candidates without a library call.
    std::uint64_t head;
    std::memcpy(&head, pattern.data(), sizeof head);
    for (std::size_t k = 0; k < unique.size(); ++k) {
        std::uint64_t other;
        std::memcpy(&other, unique[k].data(), sizeof other);
        if (other == head && unique[k] == pattern) return k;
    }
    unique.push_back(pattern);
    return unique.size() - 1;
}

const std::vector<std::string>& tile_palette(const std::vector<std::vector<std::string>>& palettes,
                                             const std::vector<std::uint64_t>& map, std::size_t t) {
    static const std::vector<std::string> no_palette;
    const std::uint64_t p = t < map.size() ? map[t] : 0;
    return p < palettes.size() ? palettes[p] : no_palette;
}

TileDedup deduplicate_tiles(const Picture& picture,
                            const std::vector<std::vector<std::string>>& palettes,
                            const std::vector<std::uint64_t>& tile_palette_map,
                            const std::vector<bool>& empty_tiles) {
    TileDedup out;
    const std::uint32_t tx = picture.tiles_x();
    const std::size_t n = picture.tile_count();
    out.unique.push_back(TilePattern{});
    out.tile_to_unique.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
        if (tile_is_empty(empty_tiles, t)) {
            out.tile_to_unique.push_back(0);
            continue;
        }
        ++out.encoded_tiles;
        const TilePattern pattern = encode_tile_planar(picture, static_cast<std::uint32_t>(t % tx),
                                                       static_cast<std::uint32_t>(t / tx),
                                                       tile_palette(palettes, tile_palette_map, t));
        out.tile_to_unique.push_back(find_or_add_pattern(out.unique, pattern));
    }
    return out;
}

}  // namespace tess
