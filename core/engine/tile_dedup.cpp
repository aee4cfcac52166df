#include "engine/tile_dedup.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tess {
namespace {

constexpr std::size_t FIRST_SLOTS = 64;  // a power of two
constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15u;

// The finaliser of a well-known 64-bit mix: every input bit reaches every output
// bit, so the low bits that pick a slot depend on the whole pattern.
std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::uint64_t pattern_hash(const TilePattern& pattern) {
    std::uint64_t words[PATTERN_BYTES / 8];
    std::memcpy(words, pattern.data(), sizeof words);
    std::uint64_t h = 0;
    for (const std::uint64_t w : words) h = (h ^ w) * MIX + (h >> 31);
    return avalanche(h);
}

UniquePatterns::UniquePatterns(Hash hash) : hash_(hash), slots_(FIRST_SLOTS) {
    const TilePattern blank{};
    const std::uint64_t h = hash_(blank);
    list_.push_back(blank);
    slots_[insert_slot(h)] = {1, static_cast<std::uint32_t>(h >> 32)};
}

// The first free slot of the probe sequence of `h`.
std::size_t UniquePatterns::insert_slot(std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].index_plus_one != 0) i = (i + 1) & mask;
    return i;
}

void UniquePatterns::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
        if (s.index_plus_one != 0) slots_[insert_slot(hash_(list_[s.index_plus_one - 1]))] = s;
    }
}

UniquePatterns::Found UniquePatterns::find_or_add(const TilePattern& pattern) {
    const std::uint64_t h = hash_(pattern);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask; slots_[i].index_plus_one != 0; i = (i + 1) & mask) {
        const Slot s = slots_[i];
        if (s.tag == tag && list_[s.index_plus_one - 1] == pattern)
            return {s.index_plus_one - 1, false};
    }
    // Slots hold 32-bit indices; a picture the decoders accept has far fewer tiles.
    if (list_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many tile patterns");
    // At most half the slots in use keeps the probe sequences short.
    if (2 * (list_.size() + 1) > slots_.size()) grow();
    list_.push_back(pattern);
    slots_[insert_slot(h)] = {static_cast<std::uint32_t>(list_.size()), tag};
    return {list_.size() - 1, true};
}

TileDedup deduplicate_tiles(const Picture& picture,
                            const std::vector<std::vector<std::string>>& palettes,
                            const std::vector<std::uint64_t>& tile_palette_map,
                            const std::vector<bool>& empty_tiles, const DedupWatch& watch) {
    TileDedup out;
    const std::uint32_t tx = picture.tiles_x();
    const std::size_t n = picture.tile_count();
    UniquePatterns unique;
    // Each palette's texts read once, not once a tile.
    std::vector<ParsedPalette> parsed;
    parsed.reserve(palettes.size());
    for (const auto& palette : palettes) parsed.push_back(parse_palette(palette));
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
                                                       static_cast<std::uint32_t>(t / tx), palette,
                                                       palette_or_none(parsed, number));
        const UniquePatterns::Found k = unique.find_or_add(pattern);
        if (watch.after_encode) watch.after_encode(t, pattern, k.index, k.added);
        out.tile_to_unique.push_back(k.index);
    }
    out.unique = unique.take_list();
    return out;
}

}  // namespace tess
