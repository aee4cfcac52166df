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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <utility>

#include "engine/colour_text.hpp"
#include "engine/file_io.hpp"
#include "engine/seeded_hash.hpp"

namespace tess {
namespace {

constexpr std::size_t kPaletteCount = 16;
constexpr std::size_t kPaletteSize = 16;
constexpr int kIterations = 6;
constexpr std::uint32_t kFree = 0xFFFFFFFFu;

using IdPalette = std::vector<std::uint32_t>;

// The distinct colours of one call, in ascending text order.
struct ColourSet {
    std::vector<std::uint32_t> rgb;
    std::vector<std::string> text;
    std::vector<std::uint64_t> hash;
    std::uint32_t colour0 = 0;  // id of colour 0
    std::size_t size() const { return rgb.size(); }
};

// Keys while the picture is read: the 9-bit colour for a 3-bit colour, 512 and up
// in order of first sight for any other. They become ids once all are known.
struct ColourKeys {
    static constexpr std::uint32_t kOther = 512;
    std::array<std::int8_t, 256> level{};  // level index of a channel value, -1 if none
    std::array<std::uint8_t, 8> level_value{};
    std::unordered_map<std::uint32_t, std::uint32_t> other_key;  // only collects
    std::vector<std::uint32_t> other_rgb;

    ColourKeys() {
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

// Tile colours as keys, each tile's sorted by key.
TileTable tile_statistics(const Picture& picture, ColourKeys& keys) {
    TileTable table;
    const std::uint32_t tiles_x = picture.tiles_x(), tiles_y = picture.tiles_y();
    table.begin.reserve(picture.tile_count() + 1);
    table.colors.reserve(picture.tile_count() * 16);
    table.counts.reserve(picture.tile_count() * 16);
    std::vector<std::uint8_t> count(keys.size(), 0);
    std::array<std::uint32_t, 64> seen{};
    for (std::uint32_t ty = 0; ty < tiles_y; ++ty) {
        for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
            std::size_t distinct = 0;
            for (std::uint32_t r = 0; r < 8; ++r) {
                const std::uint8_t* px = picture.pixel(tx * 8, ty * 8 + r);
                for (int c = 0; c < 8; ++c, px += 4) {
                    const std::uint32_t k = keys.key(px[0], px[1], px[2]);
                    if (k >= count.size()) count.resize(keys.size(), 0);
                    seen[distinct] = k;  // kept only when first seen; no branch to mispredict
                    distinct += count[k]++ == 0;
                }
            }
            std::sort(seen.begin(), seen.begin() + distinct);
            for (std::size_t i = 0; i < distinct; ++i) {
                table.colors.push_back(seen[i]);
                table.counts.push_back(count[seen[i]]);
                count[seen[i]] = 0;
            }
            table.begin.push_back(static_cast<std::uint32_t>(table.colors.size()));
        }
    }
    return table;
}

// Numbers the colours of the tiles and colour 0 in ascending order, makes their
// texts and hashes, and turns the table's keys into ids.
ColourSet number_colours(TileTable& tiles, ColourKeys& keys, const Rgba& c0, std::uint64_t seed) {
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

    ColourSet set;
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
    set.colour0 = id_of[key0];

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
    const ColourSet* colours;
    bool operator()(const Ranked& a, const Ranked& b) const {
        if (a.count != b.count) return a.count > b.count;
        const std::uint64_t ha = colours->hash[a.id], hb = colours->hash[b.id];
        if (ha != hb) return ha < hb;
        return a.id < b.id;
    }
};

// Colour 0, then the best-ranked candidates, up to a full palette.
IdPalette ranked_palette(std::vector<Ranked>& candidates, const ColourSet& colours) {
    const std::size_t keep = std::min(candidates.size(), kPaletteSize - 1);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                      candidates.end(), RankOrder{&colours});
    IdPalette palette{colours.colour0};
    for (std::size_t i = 0; i < keep; ++i) palette.push_back(candidates[i].id);
    return palette;
}

// A tile's colours other than colour 0, with their pixel counts.
void tile_candidates(const TileColorInfo& tile, std::uint32_t colour0, std::vector<Ranked>& out) {
    out.clear();
    for (std::size_t i = 0; i < tile.colors.size(); ++i) {
        if (tile.colors[i] != colour0) out.push_back({tile.color_counts[i], tile.colors[i]});
    }
}

void append_colour_list(std::string& log, const IdPalette& palette, std::size_t most,
                        const ColourSet& colours) {
    log += '[';
    const std::size_t n = std::min(most, palette.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) log += ", ";
        log += '"';
        log += colours.text[palette[i]];
        log += '"';
    }
    log += ']';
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
    Lanes lanes[kPaletteCount / 4];
};

void distance_table(const std::vector<IdPalette>& palettes, const ColourSet& colours,
                    std::vector<DistanceRow>& dist) {
    dist.assign(colours.size(), DistanceRow{});
    for (std::size_t p = 0; p < palettes.size(); ++p) {
        for (std::uint32_t id = 0; id < colours.size(); ++id) {
            std::uint32_t best = 0xFFFFFFFFu;
            for (const std::uint32_t e : palettes[p]) {
                best = std::min(best, squared_distance(colours.rgb[id], colours.rgb[e]));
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
    std::uint32_t cost[kPaletteCount];
    std::memcpy(cost, &c0, 16);
    std::memcpy(cost + 4, &c1, 16);
    std::memcpy(cost + 8, &c2, 16);
    std::memcpy(cost + 12, &c3, 16);
    std::uint32_t best = 0;
    for (std::uint32_t p = 1; p < palette_count; ++p) {
        if (cost[p] < cost[best]) best = p;
    }
    return best;
}

std::filesystem::path clustering_log_path() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::filesystem::path full = std::filesystem::absolute(dir, ec);
    if (ec) full = dir;
    return full / "tessaline_clustering.log";
}

// Written in one piece, and only into a regular file: a link planted at the
// path is not followed and a FIFO there does not block. The log never changes
// the result, so a failure only changes the diagnostic line, which never claims
// a write that did not happen.
void write_clustering_log(const std::string& text) {
    const std::string path = clustering_log_path().string();
    const auto failure = write_regular_file(
        path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
    std::string line;
    if (!failure) {
        line = "Clustering log written to: \"" + path + "\"\n";
    } else if (failure->starts_with("\"" + path + "\"")) {
        line = "Clustering log not written: " + *failure + "\n";
    } else {
        line = "Clustering log not written: \"" + path + "\": " + *failure + "\n";
    }
    std::fputs(line.c_str(), stderr);
}

}  // namespace

PaletteBuildResult build_palettes_for_tiles(
    const Picture& picture, std::uint8_t palette_count, std::string_view background_color,
    const std::vector<std::int32_t>& palette_group_constraints, std::uint64_t seed) {
    const std::size_t P = std::clamp<std::size_t>(palette_count, 1, kPaletteCount);
    const std::size_t tile_count = picture.tile_count();

    // Tile statistics, then the colours of the tiles and colour 0 numbered.
    ColourKeys keys;
    TileTable tiles = tile_statistics(picture, keys);
    const Rgba c0 = parse_hex_color(colour0_text(background_color)).value();
    const ColourSet colours = number_colours(tiles, keys, c0, seed);
    const std::uint32_t colour0 = colours.colour0;
    const std::size_t N = colours.size();

    std::vector<bool> empty(tile_count);
    for (std::size_t t = 0; t < tile_count; ++t) {
        const auto colors = tiles[t].colors;
        empty[t] = colors.size() == 1 && colors[0] == colour0;
    }

    // Palette groups, and the number every assignment gives a tile that is not free.
    std::array<std::vector<std::uint32_t>, kPaletteCount> groups;
    std::vector<std::uint32_t> forced(tile_count, kFree);
    for (std::size_t t = 0; t < tile_count; ++t) {
        if (empty[t]) {
            forced[t] = 0;
        } else if (t < palette_group_constraints.size()) {
            const auto g = static_cast<std::uint32_t>(palette_group_constraints[t]);
            if (g < kPaletteCount) {
                groups[g].push_back(static_cast<std::uint32_t>(t));
                forced[t] = g;
            }
        }
    }

    std::vector<std::uint64_t> global(N, 0);
    for (std::size_t t = 0; t < tile_count; ++t) {
        if (empty[t]) continue;
        const TileColorInfo tile = tiles[t];
        for (std::size_t i = 0; i < tile.colors.size(); ++i) {
            global[tile.colors[i]] += tile.color_counts[i];
        }
    }

    // Seeding: one palette per dominant-colour group, largest groups first.
    std::vector<Ranked> candidates;
    std::vector<std::vector<std::uint32_t>> dominant_groups(N);
    for (std::size_t t = 0; t < tile_count; ++t) {
        if (empty[t]) continue;
        tile_candidates(tiles[t], colour0, candidates);
        const auto dominant =
            std::min_element(candidates.begin(), candidates.end(), RankOrder{&colours});
        dominant_groups[dominant->id].push_back(static_cast<std::uint32_t>(t));
    }
    std::vector<Ranked> group_order;
    for (std::uint32_t id = 0; id < N; ++id) {
        if (!dominant_groups[id].empty()) group_order.push_back({dominant_groups[id].size(), id});
    }
    std::sort(group_order.begin(), group_order.end(), RankOrder{&colours});

    std::vector<IdPalette> working;
    for (std::size_t g = 0; g < group_order.size() && working.size() < P; ++g) {
        const auto& members = dominant_groups[group_order[g].id];
        std::uint32_t seed_tile = members.front();
        std::uint64_t best_score = 0;
        for (const std::uint32_t t : members) {
            std::uint64_t score = 0;
            for (const std::uint32_t id : tiles[t].colors) score += global[id];
            if (score >= best_score) {
                best_score = score;
                seed_tile = t;
            }
        }
        tile_candidates(tiles[seed_tile], colour0, candidates);
        working.push_back(ranked_palette(candidates, colours));
    }
    working.resize(P, IdPalette{colour0});

    // Constrained colours: a group's colours fill what its seed left of palette g.
    for (std::size_t g = 0; g < P; ++g) {
        IdPalette& palette = working[g];
        for (const std::uint32_t t : groups[g]) {
            for (const std::uint32_t id : tiles[t].colors) {
                if (palette.size() == kPaletteSize) break;
                if (id != colour0 &&
                    std::find(palette.begin(), palette.end(), id) == palette.end()) {
                    palette.push_back(id);
                }
            }
        }
    }

    std::string log = "=== CLUSTERING LOG ===\n\nSeed: " + std::to_string(seed) +
                      "\n\nInitial clusters (after seeding):\n";
    for (std::size_t p = 0; p < P; ++p) {
        if (working[p].size() < 2) continue;
        log += "  Palette " + std::to_string(p) + ": " + std::to_string(working[p].size()) +
               " colors: ";
        append_colour_list(log, working[p], 5, colours);
        log += '\n';
    }
    log += '\n';

    std::vector<std::uint32_t> assigned(tile_count, 0);
    std::vector<DistanceRow> dist;
    std::vector<std::uint64_t> tally(P * N, 0);
    for (int iteration = 1; iteration <= kIterations; ++iteration) {
        distance_table(working, colours, dist);
        std::array<std::uint64_t, kPaletteCount> tiles_of{};
        for (std::size_t t = 0; t < tile_count; ++t) {
            const std::uint32_t a =
                forced[t] != kFree ? forced[t] : cheapest_palette(tiles[t], dist, P);
            assigned[t] = a;
            if (a < P) ++tiles_of[a];
        }

        // Tiles of a group numbered P or above feed no palette.
        for (std::size_t t = 0; t < tile_count; ++t) {
            if (empty[t] || assigned[t] >= P) continue;
            const TileColorInfo tile = tiles[t];
            std::uint64_t* row = tally.data() + std::size_t{assigned[t]} * N;
            for (std::size_t i = 0; i < tile.colors.size(); ++i) {
                row[tile.colors[i]] += tile.color_counts[i];
            }
        }
        for (std::size_t p = 0; p < P; ++p) {
            std::uint64_t* row = tally.data() + p * N;
            candidates.clear();
            for (std::uint32_t id = 0; id < N; ++id) {
                if (row[id] != 0 && id != colour0) candidates.push_back({row[id], id});
                row[id] = 0;
            }
            working[p] = ranked_palette(candidates, colours);
        }

        log += "--- Iteration " + std::to_string(iteration) + " ---\n";
        for (std::size_t p = 0; p < P; ++p) {
            if (tiles_of[p] == 0 && working[p].size() == 1) continue;
            log += "  Palette " + std::to_string(p) + " (" + std::to_string(tiles_of[p]) +
                   " tiles): " + std::to_string(working[p].size()) + " colors\n    Colors: ";
            append_colour_list(log, working[p], 8, colours);
            log += '\n';
        }
        log += '\n';
    }
    write_clustering_log(log);

    // Final palettes: colour 0, then up to 15 distinct others in ascending order.
    std::array<IdPalette, kPaletteCount> final_palettes;
    for (std::size_t p = 0; p < kPaletteCount; ++p) {
        IdPalette rest;
        if (p < P) {
            for (const std::uint32_t id : working[p]) {
                if (id != colour0) rest.push_back(id);
            }
        }
        std::sort(rest.begin(), rest.end());
        rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
        if (rest.size() > kPaletteSize - 1) rest.resize(kPaletteSize - 1);
        final_palettes[p].push_back(colour0);
        final_palettes[p].insert(final_palettes[p].end(), rest.begin(), rest.end());
    }

    // Final order: palettes in use by usage (largest first), then the others.
    std::array<std::uint64_t, kPaletteCount> usage{};
    for (const std::uint32_t a : assigned) ++usage[a];
    std::vector<std::uint32_t> order, unused;
    for (std::uint32_t q = 0; q < kPaletteCount; ++q) {
        (usage[q] > 0 && final_palettes[q].size() > 1 ? order : unused).push_back(q);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return usage[a] > usage[b]; });
    order.insert(order.end(), unused.begin(), unused.end());
    std::array<std::uint64_t, kPaletteCount> position{};
    for (std::size_t i = 0; i < kPaletteCount; ++i) position[order[i]] = i;

    PaletteBuildResult result;
    for (const std::uint32_t q : order) {
        Palette raw;
        for (const std::uint32_t id : final_palettes[q]) raw.push_back(colours.text[id]);
        Palette padded = raw;
        padded.resize(kPaletteSize, colours.text[colour0]);
        result.palettes_raw.push_back(std::move(raw));
        result.palettes16.push_back(std::move(padded));
    }
    result.tile_palette_map.reserve(tile_count);
    for (const std::uint32_t a : assigned) result.tile_palette_map.push_back(position[a]);
    result.empty_tiles = std::move(empty);
    return result;
}

}  // namespace tess
