// Palette clustering: the tiles of the 3-bit picture into at most sixteen palettes
// of sixteen colours.
//
// The clustering works on tiles, not pixels: one palette is seeded per group of
// tiles sharing a dominant colour, the colours of user-forced palette groups are
// added, then six rounds alternate "assign every tile to the palette that covers
// its distinct colours best" and "rebuild every palette from its tiles' colours".
// Every ranking by count ends with seeded_hash of the colour text, so one seed
// always gives the same palettes, tile map and log.
//
// Colours are dense ids here: the distinct colours of the picture's tiles plus
// colour 0, numbered in ascending 0xRRGGBB order. For upper-case "#RRGGBB" texts
// that is byte order of the text, so sorting ids sorts texts, and each colour's
// text and hash are made once. A 3-bit picture has at most 512 colours, found
// through a table indexed by the 9-bit colour; other colours (colour 0 taken from
// an unreduced background, or a picture that was not reduced) go through a map
// that only collects. Costs use, per palette and round, a table of every colour's
// nearest-entry distance instead of searching the palette for every tile colour.
#include "engine/palette_clustering.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <unordered_map>
#include <utility>

#include "engine/clustering_log.hpp"
#include "engine/color_text.hpp"
#include "engine/seeded_hash.hpp"

namespace tess {
namespace {

constexpr int ITERATIONS = 6;
constexpr std::uint32_t FREE = 0xFFFFFFFFu;  // a tile that no constraint holds

using IdPalette = std::vector<std::uint32_t>;

// The distinct colours of one call, in ascending text order.
struct ColorSet {
    std::vector<std::uint32_t> rgb;
    std::vector<std::string> text;
    std::vector<std::uint64_t> hash;
    std::uint32_t color0 = 0;  // id of colour 0
    std::size_t size() const { return rgb.size(); }
};

// Keys while the picture is read: the 9-bit colour for a 3-bit colour, 512 and up
// in order of first sight for any other. They become ids once all are known.
struct ColorKeys {
    static constexpr std::uint32_t kOther = 512;
    std::array<std::int8_t, 256> level{};  // level index of a channel value, -1 if none
    std::array<std::uint8_t, 8> level_value{};
    std::unordered_map<std::uint32_t, std::uint32_t> other_key;  // only collects
    std::vector<std::uint32_t> other_rgb;

    ColorKeys() {
        for (int v = 0; v < 256; ++v) {
            const auto u = static_cast<std::uint8_t>(v);
            level[v] = level3(u) == u ? static_cast<std::int8_t>(level3_index(u)) : -1;
            if (level[v] >= 0) level_value[level[v]] = u;
        }
    }
    std::uint32_t key(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        const int qr = level[r], qg = level[g], qb = level[b];
        if ((qr | qg | qb) >= 0) return static_cast<std::uint32_t>((qr << 6) | (qg << 3) | qb);
        const std::uint32_t rgb = pack_rgb(r, g, b);
        const auto [it, added] =
            other_key.try_emplace(rgb, kOther + static_cast<std::uint32_t>(other_rgb.size()));
        if (added) other_rgb.push_back(rgb);
        return it->second;
    }
    std::uint32_t rgb(std::uint32_t key) const {
        if (key >= kOther) return other_rgb[key - kOther];
        return pack_rgb(level_value[key >> 6], level_value[(key >> 3) & 7], level_value[key & 7]);
    }
    std::size_t size() const { return kOther + other_rgb.size(); }
};

// One tile's distinct colours (ascending) and their pixel counts.
struct TileColorInfo {
    std::span<const std::uint32_t> colors;
    std::span<const std::uint8_t> color_counts;
};

struct TileTable {
    std::vector<std::uint32_t> begin{0};
    std::vector<std::uint32_t> colors;
    std::vector<std::uint8_t> counts;

    std::size_t size() const { return begin.size() - 1; }
    TileColorInfo operator[](std::size_t t) const {
        const std::size_t b = begin[t], n = begin[t + 1] - b;
        return {std::span(colors).subspan(b, n), std::span(counts).subspan(b, n)};
    }
};

// Tile colours as keys, each tile's sorted by key. A tile's 3-bit colours are
// marked in a 512-bit set, read back in key order, so only other colours need a
// sort. Kept out of line: inlined into its caller, its pixel loop runs some 5%
// slower.
[[gnu::noinline]] TileTable tile_statistics(const Picture& picture, ColorKeys& keys) {
    TileTable table;
    const std::uint32_t tiles_x = picture.tiles_x(), tiles_y = picture.tiles_y();
    table.begin.reserve(picture.tile_count() + 1);
    // Room for every pixel a different colour: the table never moves as it
    // fills, and the pages of room that no tile needs are never touched.
    table.colors.reserve(picture.tile_count() * TILE_PIXELS);
    table.counts.reserve(picture.tile_count() * TILE_PIXELS);
    std::vector<std::uint8_t> count(keys.size(), 0);
    constexpr std::size_t SET_WORDS = ColorKeys::kOther / 64;
    std::array<std::uint32_t, TILE_PIXELS> others{};
    const auto put = [&](std::uint32_t k) {
        table.colors.push_back(k);
        table.counts.push_back(count[k]);
        count[k] = 0;
    };
    for (std::uint32_t ty = 0; ty < tiles_y; ++ty) {
        for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
            std::uint64_t set[SET_WORDS] = {};
            std::size_t other_count = 0;
            for (std::uint32_t r = 0; r < 8; ++r) {
                const std::uint8_t* px = picture.pixel(tx * TILE_SIDE, ty * TILE_SIDE + r);
                for (int c = 0; c < 8; ++c, px += 4) {
                    const std::uint32_t k = keys.key(px[0], px[1], px[2]);
                    if (k < ColorKeys::kOther) {
                        set[k / 64] |= std::uint64_t{1} << (k % 64);
                    } else {
                        if (k >= count.size()) count.resize(keys.size(), 0);
                        others[other_count] = k;  // kept only when first seen
                        other_count += count[k] == 0;
                    }
                    ++count[k];
                }
            }
            for (std::size_t w = 0; w < SET_WORDS; ++w) {
                for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1)
                    put(static_cast<std::uint32_t>(64 * w + std::countr_zero(bits)));
            }
            std::sort(others.begin(), others.begin() + other_count);
            for (std::size_t i = 0; i < other_count; ++i) put(others[i]);
            table.begin.push_back(static_cast<std::uint32_t>(table.colors.size()));
        }
    }
    return table;
}

// Numbers the colours of the tiles and colour 0 in ascending order, makes their
// texts and hashes, and turns the table's keys into ids.
ColorSet number_colors(TileTable& tiles, ColorKeys& keys, const Rgba& c0, std::uint64_t seed) {
    // Among 3-bit colours key order is colour order, so tiles only need sorting
    // again when they hold other colours.
    const bool resort = !keys.other_rgb.empty();
    const std::uint32_t key0 = keys.key(c0.r, c0.g, c0.b);
    std::vector<bool> present(keys.size(), false);
    present[key0] = true;
    for (const std::uint32_t k : tiles.colors) present[k] = true;

    std::vector<std::uint32_t> sorted_keys;
    for (std::uint32_t k = 0; k < keys.size(); ++k) {
        if (present[k]) sorted_keys.push_back(k);
    }
    std::sort(sorted_keys.begin(), sorted_keys.end(),
              [&](std::uint32_t a, std::uint32_t b) { return keys.rgb(a) < keys.rgb(b); });

    ColorSet set;
    std::vector<std::uint32_t> id_of(keys.size(), 0);
    set.rgb.reserve(sorted_keys.size());
    set.text.reserve(sorted_keys.size());
    set.hash.reserve(sorted_keys.size());
    for (std::uint32_t id = 0; id < sorted_keys.size(); ++id) {
        id_of[sorted_keys[id]] = id;
        set.rgb.push_back(keys.rgb(sorted_keys[id]));
        set.text.push_back(format_hex_color(set.rgb.back()));
        set.hash.push_back(seeded_hash(seed, set.text.back()));
    }
    set.color0 = id_of[key0];

    for (std::uint32_t& k : tiles.colors) k = id_of[k];
    if (resort) {
        std::vector<std::pair<std::uint32_t, std::uint8_t>> pairs;
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            const std::size_t b = tiles.begin[t], e = tiles.begin[t + 1];
            pairs.clear();
            for (std::size_t i = b; i < e; ++i) pairs.push_back({tiles.colors[i], tiles.counts[i]});
            std::sort(pairs.begin(), pairs.end());
            for (std::size_t i = b; i < e; ++i) {
                tiles.colors[i] = pairs[i - b].first;
                tiles.counts[i] = pairs[i - b].second;
            }
        }
    }
    return set;
}

// More first, then the smaller seeded hash; the id only settles a hash collision.
struct Ranked {
    std::uint64_t count;
    std::uint32_t id;
};
struct RankOrder {
    const ColorSet* colors;
    bool operator()(const Ranked& a, const Ranked& b) const {
        if (a.count != b.count) return a.count > b.count;
        const std::uint64_t ha = colors->hash[a.id], hb = colors->hash[b.id];
        if (ha != hb) return ha < hb;
        return a.id < b.id;
    }
};

// Colour 0, then the best-ranked candidates, up to a full palette.
IdPalette ranked_palette(std::vector<Ranked>& candidates, const ColorSet& colors) {
    const std::size_t keep = std::min(candidates.size(), PALETTE_SIZE - 1);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                      candidates.end(), RankOrder{&colors});
    IdPalette palette{colors.color0};
    for (std::size_t i = 0; i < keep; ++i) palette.push_back(candidates[i].id);
    return palette;
}

// A tile's colours other than colour 0, with their pixel counts.
void tile_candidates(const TileColorInfo& tile, std::uint32_t color0, std::vector<Ranked>& out) {
    out.clear();
    for (std::size_t i = 0; i < tile.colors.size(); ++i) {
        if (tile.colors[i] != color0) out.push_back({tile.color_counts[i], tile.colors[i]});
    }
}

std::uint32_t squared_distance(std::uint32_t a, std::uint32_t b) {
    const int dr = static_cast<int>(a >> 16) - static_cast<int>(b >> 16);
    const int dg = static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF);
    const int db = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

// One row of the distance table: a colour's nearest-entry distance to each of the
// sixteen palettes, as four lanes of four so that summing a tile's rows is a few
// register-wide adds.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
struct DistanceRow {
    Lanes lanes[PALETTE_COUNT / 4];
};

void distance_table(const std::vector<IdPalette>& palettes, const ColorSet& colors,
                    std::vector<DistanceRow>& dist) {
    dist.assign(colors.size(), DistanceRow{});
    for (std::size_t p = 0; p < palettes.size(); ++p) {
        for (std::uint32_t id = 0; id < colors.size(); ++id) {
            std::uint32_t best = 0xFFFFFFFFu;
            for (const std::uint32_t e : palettes[p]) {
                best = std::min(best, squared_distance(colors.rgb[id], colors.rgb[e]));
            }
            dist[id].lanes[p / 4][p % 4] = best;
        }
    }
}

// The lowest-numbered palette of smallest cost.
std::uint32_t cheapest_palette(const TileColorInfo& tile, const std::vector<DistanceRow>& dist,
                               std::size_t palette_count) {
    Lanes c0{}, c1{}, c2{}, c3{};
    for (const std::uint32_t id : tile.colors) {
        const DistanceRow& row = dist[id];
        c0 += row.lanes[0];
        c1 += row.lanes[1];
        c2 += row.lanes[2];
        c3 += row.lanes[3];
    }
    std::uint32_t cost[PALETTE_COUNT];
    std::memcpy(cost, &c0, sizeof(Lanes));
    std::memcpy(cost + 4, &c1, sizeof(Lanes));
    std::memcpy(cost + 8, &c2, sizeof(Lanes));
    std::memcpy(cost + 12, &c3, sizeof(Lanes));
    std::uint32_t best = 0;
    for (std::uint32_t p = 1; p < palette_count; ++p) {
        if (cost[p] < cost[best]) best = p;
    }
    return best;
}

// What every step reads: the tiles' colours as ids, the colours themselves and
// the empty-tile flags.
struct TileColors {
    TileTable tiles;
    ColorSet colors;
    std::vector<bool> empty;
    std::size_t count() const { return tiles.size(); }
};

// The tiles' colours, colour 0, and the tiles that hold colour 0 alone.
TileColors read_tiles(const Picture& picture, std::string_view background_color,
                      std::uint64_t seed) {
    ColorKeys keys;
    TileColors in;
    in.tiles = tile_statistics(picture, keys);
    const Rgba c0 = parse_hex_color(color0_text(background_color)).value();
    in.colors = number_colors(in.tiles, keys, c0, seed);
    in.empty.resize(in.count());
    for (std::size_t t = 0; t < in.count(); ++t) {
        const auto colors = in.tiles[t].colors;
        in.empty[t] = colors.size() == 1 && colors[0] == in.colors.color0;
    }
    return in;
}

// The palette groups, and the number every assignment gives a tile that is not
// free (empty tiles 0).
struct Constraints {
    std::array<std::vector<std::uint32_t>, PALETTE_COUNT> groups;
    std::vector<std::uint32_t> forced;
};

Constraints read_constraints(const TileColors& in, const std::vector<std::int32_t>& constraints) {
    Constraints out;
    out.forced.assign(in.count(), FREE);
    for (std::size_t t = 0; t < in.count(); ++t) {
        if (in.empty[t]) {
            out.forced[t] = 0;
        } else if (t < constraints.size()) {
            const auto g = static_cast<std::uint32_t>(constraints[t]);
            if (g < PALETTE_COUNT) {
                out.groups[g].push_back(static_cast<std::uint32_t>(t));
                out.forced[t] = g;
            }
        }
    }
    return out;
}

// Pixels of each colour over the non-empty tiles.
std::vector<std::uint64_t> global_color_counts(const TileColors& in) {
    std::vector<std::uint64_t> global(in.colors.size(), 0);
    for (std::size_t t = 0; t < in.count(); ++t) {
        if (in.empty[t]) continue;
        const TileColorInfo tile = in.tiles[t];
        for (std::size_t i = 0; i < tile.colors.size(); ++i) {
            global[tile.colors[i]] += tile.color_counts[i];
        }
    }
    return global;
}

// The member with the largest sum of global counts, the last on ties.
std::uint32_t seed_tile(const std::vector<std::uint32_t>& members, const TileColors& in,
                        const std::vector<std::uint64_t>& global) {
    std::uint32_t best = members.front();
    std::uint64_t best_score = 0;
    for (const std::uint32_t t : members) {
        std::uint64_t score = 0;
        for (const std::uint32_t id : in.tiles[t].colors) score += global[id];
        if (score >= best_score) {
            best_score = score;
            best = t;
        }
    }
    return best;
}

// One palette per dominant-colour group, largest groups first, each from its seed
// tile's colours; then palettes of colour 0 alone up to P.
std::vector<IdPalette> seed_palettes(const TileColors& in, const std::vector<std::uint64_t>& global,
                                     std::size_t P) {
    const std::uint32_t color0 = in.colors.color0;
    std::vector<Ranked> candidates;
    std::vector<std::vector<std::uint32_t>> dominant_groups(in.colors.size());
    for (std::size_t t = 0; t < in.count(); ++t) {
        if (in.empty[t]) continue;
        tile_candidates(in.tiles[t], color0, candidates);
        const auto dominant =
            std::min_element(candidates.begin(), candidates.end(), RankOrder{&in.colors});
        dominant_groups[dominant->id].push_back(static_cast<std::uint32_t>(t));
    }
    std::vector<Ranked> group_order;
    for (std::uint32_t id = 0; id < in.colors.size(); ++id) {
        if (!dominant_groups[id].empty()) group_order.push_back({dominant_groups[id].size(), id});
    }
    std::sort(group_order.begin(), group_order.end(), RankOrder{&in.colors});

    std::vector<IdPalette> working;
    for (std::size_t g = 0; g < group_order.size() && working.size() < P; ++g) {
        const std::uint32_t t = seed_tile(dominant_groups[group_order[g].id], in, global);
        tile_candidates(in.tiles[t], color0, candidates);
        working.push_back(ranked_palette(candidates, in.colors));
    }
    working.resize(P, IdPalette{color0});
    return working;
}

// A group's colours fill what its seed left of palette g; groups numbered P or
// above are passed over.
void add_group_colors(std::vector<IdPalette>& working, const Constraints& constraints,
                      const TileColors& in) {
    for (std::size_t g = 0; g < working.size(); ++g) {
        IdPalette& palette = working[g];
        for (const std::uint32_t t : constraints.groups[g]) {
            for (const std::uint32_t id : in.tiles[t].colors) {
                if (palette.size() == PALETTE_SIZE) break;
                if (id != in.colors.color0 &&
                    std::find(palette.begin(), palette.end(), id) == palette.end()) {
                    palette.push_back(id);
                }
            }
        }
    }
}

// Every tile to its forced number or its cheapest palette, its colour counts
// added to the tally of that palette in the same pass over the tiles. Returns
// the tiles each palette was given. `tally` is P rows of one count per colour.
std::vector<std::uint64_t> assign_tiles(const TileColors& in, const Constraints& constraints,
                                        const std::vector<IdPalette>& working,
                                        std::vector<DistanceRow>& dist,
                                        std::vector<std::uint32_t>& assigned,
                                        std::vector<std::uint64_t>& tally) {
    const std::size_t P = working.size(), N = in.colors.size();
    distance_table(working, in.colors, dist);
    std::vector<std::uint64_t> tiles_of(P, 0);
    for (std::size_t t = 0; t < in.count(); ++t) {
        const std::uint32_t forced = constraints.forced[t];
        const TileColorInfo tile = in.tiles[t];
        const std::uint32_t a = forced != FREE ? forced : cheapest_palette(tile, dist, P);
        assigned[t] = a;
        // Tiles of a group numbered P or above feed no palette.
        if (a >= P) continue;
        ++tiles_of[a];
        if (in.empty[t]) continue;
        std::uint64_t* row = tally.data() + std::size_t{a} * N;
        for (std::size_t i = 0; i < tile.colors.size(); ++i) {
            row[tile.colors[i]] += tile.color_counts[i];
        }
    }
    return tiles_of;
}

// Every palette rebuilt from the colour tally of its tiles, which is left all 0.
void update_palettes(const TileColors& in, std::vector<std::uint64_t>& tally,
                     std::vector<IdPalette>& working) {
    const std::size_t P = working.size(), N = in.colors.size();
    std::vector<Ranked> candidates;
    for (std::size_t p = 0; p < P; ++p) {
        std::uint64_t* row = tally.data() + p * N;
        for (std::uint32_t id = 0; id < N; ++id) {
            if (row[id] != 0 && id != in.colors.color0) candidates.push_back({row[id], id});
            row[id] = 0;
        }
        working[p] = ranked_palette(candidates, in.colors);
        candidates.clear();
    }
}

std::vector<Palette> palette_texts(const std::vector<IdPalette>& working, const ColorSet& colors) {
    std::vector<Palette> out(working.size());
    for (std::size_t p = 0; p < working.size(); ++p) {
        out[p].reserve(working[p].size());
        for (const std::uint32_t id : working[p]) out[p].push_back(colors.text[id]);
    }
    return out;
}

// Colour 0, then up to 15 distinct others in ascending order; colour 0 alone for
// the palettes numbered P to 15.
std::array<IdPalette, PALETTE_COUNT> final_palettes(const std::vector<IdPalette>& working,
                                                    std::uint32_t color0) {
    std::array<IdPalette, PALETTE_COUNT> out;
    for (std::size_t p = 0; p < PALETTE_COUNT; ++p) {
        IdPalette rest;
        if (p < working.size()) {
            for (const std::uint32_t id : working[p]) {
                if (id != color0) rest.push_back(id);
            }
        }
        std::sort(rest.begin(), rest.end());
        rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
        if (rest.size() > PALETTE_SIZE - 1) rest.resize(PALETTE_SIZE - 1);
        out[p].push_back(color0);
        out[p].insert(out[p].end(), rest.begin(), rest.end());
    }
    return out;
}

// The palettes in use by usage (largest first, then by number), then the others
// by number.
std::array<std::uint32_t, PALETTE_COUNT> final_order(
    const std::vector<std::uint32_t>& assigned,
    const std::array<IdPalette, PALETTE_COUNT>& palettes) {
    std::array<std::uint64_t, PALETTE_COUNT> usage{};
    for (const std::uint32_t a : assigned) ++usage[a];
    std::vector<std::uint32_t> in_use, unused;
    for (std::uint32_t q = 0; q < PALETTE_COUNT; ++q) {
        (usage[q] > 0 && palettes[q].size() > 1 ? in_use : unused).push_back(q);
    }
    std::stable_sort(in_use.begin(), in_use.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return usage[a] > usage[b]; });
    in_use.insert(in_use.end(), unused.begin(), unused.end());
    std::array<std::uint32_t, PALETTE_COUNT> order;
    std::copy(in_use.begin(), in_use.end(), order.begin());
    return order;
}

// The palettes as texts in final order, padded and unpadded, and every tile's
// working palette replaced by its final position.
PaletteBuildResult ordered_result(const TileColors& in, const std::vector<std::uint32_t>& assigned,
                                  const std::array<IdPalette, PALETTE_COUNT>& palettes,
                                  const std::array<std::uint32_t, PALETTE_COUNT>& order) {
    std::array<std::uint64_t, PALETTE_COUNT> position{};
    for (std::size_t i = 0; i < PALETTE_COUNT; ++i) position[order[i]] = i;
    PaletteBuildResult result;
    const std::string& color0 = in.colors.text[in.colors.color0];
    for (const std::uint32_t q : order) {
        Palette raw;
        for (const std::uint32_t id : palettes[q]) raw.push_back(in.colors.text[id]);
        Palette padded = raw;
        padded.resize(PALETTE_SIZE, color0);
        result.palettes_raw.push_back(std::move(raw));
        result.palettes16.push_back(std::move(padded));
    }
    result.tile_palette_map.reserve(assigned.size());
    for (const std::uint32_t a : assigned) result.tile_palette_map.push_back(position[a]);
    result.empty_tiles = in.empty;
    return result;
}

}  // namespace

PaletteClustering cluster_palettes(const Picture& picture, std::uint8_t palette_count,
                                   std::string_view background_color,
                                   const std::vector<std::int32_t>& palette_group_constraints,
                                   std::uint64_t seed) {
    const std::size_t P = std::clamp<std::size_t>(palette_count, 1, PALETTE_COUNT);
    PaletteClustering out;
    out.trace.seed = seed;

    // 1. Each tile's colours and pixel counts; which tiles are empty.
    const TileColors in = read_tiles(picture, background_color, seed);
    // 2. The tiles that the user forced into palette groups.
    const Constraints constraints = read_constraints(in, palette_group_constraints);
    // 3. One palette seeded per dominant colour, then 4. the forced tiles' colours.
    std::vector<IdPalette> working = seed_palettes(in, global_color_counts(in), P);
    add_group_colors(working, constraints, in);
    out.trace.initial = palette_texts(working, in.colors);

    // 5. Six rounds of assigning every tile and rebuilding every palette.
    std::vector<std::uint32_t> assigned(in.count(), 0);
    std::vector<DistanceRow> dist;
    std::vector<std::uint64_t> tally(P * in.colors.size(), 0);
    for (int iteration = 1; iteration <= ITERATIONS; ++iteration) {
        std::vector<std::uint64_t> tiles_of =
            assign_tiles(in, constraints, working, dist, assigned, tally);
        update_palettes(in, tally, working);
        out.trace.iterations.push_back({std::move(tiles_of), palette_texts(working, in.colors)});
    }

    // 6. The palettes cleaned and padded, 7. ordered by use.
    const auto palettes = final_palettes(working, in.colors.color0);
    out.result = ordered_result(in, assigned, palettes, final_order(assigned, palettes));
    return out;
}

PaletteBuildResult build_palettes_for_tiles(
    const Picture& picture, std::uint8_t palette_count, std::string_view background_color,
    const std::vector<std::int32_t>& palette_group_constraints, std::uint64_t seed) {
    PaletteClustering clustering =
        cluster_palettes(picture, palette_count, background_color, palette_group_constraints, seed);
    write_clustering_log(clustering_log_text(clustering.trace));
    return std::move(clustering.result);
}

}  // namespace tess
