#include "engine/tile_dedup.hpp"

#include <cstring>

namespace tess {
namespace {

// The index of `pattern` in `unique`, appending it when it is new. `heads` holds
// the first eight bytes of every pattern of `unique`, in the same order, so that
// the linear search scans one small contiguous array and compares whole patterns
// only where the heads agree. Kept out of line: inlined into the tile loop, the
// scan runs some 15 % slower.
[[gnu::noinline]] std::uint64_t find_or_add_pattern(std::vector<TilePattern>& unique,
                                                    std::vector<std::uint64_t>& heads,
                                                    const TilePattern& pattern) {
    std::uint64_t head;
    std::memcpy(&head, pattern.data(), sizeof head);
    const std::uint64_t* h = heads.data();
    const std::size_t n = heads.size();
    std::size_t k = 0;
    // Four heads a step without branching on each; the first match still wins.
    for (; k + 4 <= n; k += 4) {
        if ((h[k] == head) | (h[k + 1] == head) | (h[k + 2] == head) | (h[k + 3] == head)) {
            for (std::size_t j = k; j < k + 4; ++j)
                if (h[j] == head && unique[j] == pattern) return j;
        }
    }
    for (; k < n; ++k)
        if (h[k] == head && unique[k] == pattern) return k;
    unique.push_back(pattern);
    heads.push_back(head);
    return unique.size() - 1;
}

}  // namespace

TileDedup deduplicate_tiles(const Picture& picture,
                            const std::vector<std::vector<std::string>>& palettes,
                            const std::vector<std::uint64_t>& tile_palette_map,
                            const std::vector<bool>& empty_tiles, const DedupWatch& watch) {
    TileDedup out;
    const std::uint32_t tx = picture.tiles_x();
    const std::size_t n = picture.tile_count();
    out.unique.push_back(TilePattern{});
    std::vector<std::uint64_t> heads(1, 0);
    out.tile_to_unique.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
        if (tile_is_empty(empty_tiles, t)) {
            out.tile_to_unique.push_back(0);
            continue;
        }
        ++out.encoded_tiles;
        const std::uint64_t number = tile_palette_number(tile_palette_map, empty_tiles, t);
        const std::vector<std::string>& palette = palette_or_none(palettes, number);
        if (watch.before_encode) watch.before_encode(t, number, palette);
        const TilePattern pattern = encode_tile_planar(picture, static_cast<std::uint32_t>(t % tx),
                                                       static_cast<std::uint32_t>(t / tx), palette);
        const std::size_t known = out.unique.size();
        const std::uint64_t k = find_or_add_pattern(out.unique, heads, pattern);
        if (watch.after_encode) watch.after_encode(t, pattern, k, out.unique.size() > known);
        out.tile_to_unique.push_back(k);
    }
    return out;
}

}  // namespace tess
