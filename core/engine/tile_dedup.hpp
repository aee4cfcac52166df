// The unique tile patterns of a picture, shared by the conversion and the exports:
// the blank pattern first, the others in the order of the first tile that uses
// each. A hash of the whole 32-byte pattern finds a pattern seen before, so the
// work grows with the tiles and not with tiles times patterns; a hash match is
// taken only when all 32 bytes agree, so the indices are those of a search of the
// list from its start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/picture.hpp"
#include "engine/tile_encoder.hpp"
#include "engine/tile_palette.hpp"

namespace tess {

std::uint64_t pattern_hash(const TilePattern& pattern);

// The list of distinct patterns, the blank one at index 0, and a table from a
// pattern to its index.
class UniquePatterns {
  public:
    using Hash = std::uint64_t (*)(const TilePattern&);

    explicit UniquePatterns(Hash hash = pattern_hash);

    struct Found {
        std::uint64_t index;
        bool added;  // the pattern was new and took the last index
    };
    Found find_or_add(const TilePattern& pattern);

    const std::vector<TilePattern>& list() const { return list_; }
    std::vector<TilePattern> take_list() { return std::move(list_); }

  private:
    // One slot of the open-addressed table: an index into the list, plus one so
    // that 0 marks a free slot, and the hash's high half to skip most
    // comparisons of whole patterns.
    struct Slot {
        std::uint32_t index_plus_one = 0;
        std::uint32_t tag = 0;
    };
    void grow();
    std::size_t insert_slot(std::uint64_t h) const;

    Hash hash_;
    std::vector<TilePattern> list_;
    std::vector<Slot> slots_;
};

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
