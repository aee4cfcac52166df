/*
 * Turns a decoded picture and the page's conversion data into the console's BAT, tile patterns and
 * palettes as byte lists, each in its own byte order. Tiles are deduplicated first through
 * deduplicate_tiles, whose watch hooks log the first tiles, the new patterns and some duplicates.
 * The BAT then maps each cell to its tile's unique pattern and palette number. Diagnostics gather
 * in a StderrLines buffer, flushed before an encode that may print while DEBUG_TILE_LOGGED is
 * false, and once at the end. The BAT size is checked before anything is logged or built, and a
 * short summary for the page's console comes back with the bytes.
 */
#include "export/binary_export.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/color_text.hpp"
#include "engine/console_format.hpp"
#include "engine/hex_digits.hpp"
#include "engine/tile_dedup.hpp"
#include "engine/tile_encoder.hpp"

namespace tess {
namespace {

using std::to_string;

// The diagnostics show a pattern by its first eight bytes.
constexpr std::size_t SHOWN_BYTES = 8;

// Diagnostic lines wait here and go to standard error in one write, but always
// before a tile encode that will print its own diagnostic, so the order holds.
struct StderrLines {
    std::string pending;
    void line(const std::string& text) {
        pending += text;
        pending += '\n';
    }
    void flush() {
        if (pending.empty()) return;
        std::fwrite(pending.data(), 1, pending.size(), stderr);
        pending.clear();
    }
};

// ["a", "b"] of the first `limit` texts.
std::string quoted_list(const std::vector<std::string>& texts, std::size_t limit) {
    // Stops at `limit` or at the list's end, whichever comes first; the texts go in unescaped.
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size() && i < limit; ++i) {
        if (i) out += ", ";
        out += '"' + texts[i] + '"';
    }
    return out + "]";
}

// "3C 00 7E" of the first `count` bytes.
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        append_hex(out, bytes[i], 2);
    }
    return out;
}

// Only red, green and blue are read; alpha plays no part in the text.
std::string pixel_text(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = picture.pixel(x, y);
    return format_hex_color(p[0], p[1], p[2]);
}

// 0x1234 becomes 12 34 in big-endian order and 34 12 in little-endian.
void put_word(std::vector<std::uint8_t>& out, std::uint16_t word, bool big_endian) {
    const auto hi = static_cast<std::uint8_t>(word >> 8), lo = static_cast<std::uint8_t>(word);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
}

const char* order_name(bool big_endian) {
    return big_endian ? "big" : "little";
}

// The top-left 2x2 pixels of a tile, as (x, y).
constexpr std::uint32_t SAMPLE_PIXELS[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

void log_sample_pixels(StderrLines& log, const Picture& picture,
                       const std::vector<std::string>& pal0) {
    log.line("DEBUG: Sample pixels from tile (0,0) and palette matching:");
    // Parsed once so each sample is matched without parsing again; the exact match compares colour
    // texts, while the nearest goes through match_color.
    const ParsedPalette parsed = parse_palette(pal0);
    for (const auto& [x, y] : SAMPLE_PIXELS) {
        const std::string text = pixel_text(picture, x, y);
        const auto exact = std::find(pal0.begin(), pal0.end(), text);
        log.line("  pixel(" + to_string(x) + "," + to_string(y) + ") = " + text +
                 " -> exact match in pal0: " +
                 (exact == pal0.end() ? std::string("none") : to_string(exact - pal0.begin())));
        const std::uint8_t* p = picture.pixel(x, y);
        const ColorMatch m = match_color(parsed, p[0], p[1], p[2]);
        log.line("    nearest: idx " + to_string(m.index) + " (dist=" + to_string(m.distance) +
                 ")");
    }
}

// The shared deduplication, with this export's per-tile diagnostics between the
// encodes.
TileDedup deduplicate_with_log(StderrLines& log, const Picture& picture, const ExportSource& src) {
    // tiles_seen counts encoded tiles, so only the first three get the detailed lines;
    // duplicates_logged caps the duplicate lines at five, while every new unique pattern is
    // logged.
    std::uint64_t tiles_seen = 0;
    int duplicates_logged = 0;
    // Tile index to grid position: with 40 tiles across, tile 85 is at (5,2).
    const auto at = [&picture](std::size_t t) {
        return " at (" + to_string(t % picture.tiles_x()) + "," + to_string(t / picture.tiles_x()) +
               ")";
    };
    DedupWatch watch;
    watch.before_encode = [&](std::size_t t, std::uint64_t p,
                              const std::vector<std::string>& palette) {
        if (tiles_seen++ < 3) {
            log.line("DEBUG: Non-empty tile " + to_string(t) + at(t) + " uses palette index " +
                     to_string(p));
            log.line("  palette has " + to_string(palette.size()) +
                     " colors: " + quoted_list(palette, 4));
            if (palette.empty())
                log.line("  WARNING: Empty palette! All pixels will map to index 0");
        }
        // Unlike the detail lines above, this error is logged for every tile with an empty
        // palette.
        if (palette.empty()) {
            log.line("ERROR: Tile " + to_string(t) + " has empty palette (palette_idx=" +
                     to_string(p) + "), palettes.len()=" + to_string(src.palettes.size()));
        }
        // While DEBUG_TILE_LOGGED is false the coming encode may print its own diagnostic, so the
        // pending lines go out first to keep standard error in order; once it is set they keep
        // gathering for the final flush.
        if (!DEBUG_TILE_LOGGED.load()) log.flush();
    };
    watch.after_encode = [&](std::size_t t, const TilePattern& pattern, std::uint64_t k,
                             bool added) {
        // k is the unique pattern index; added tells a new pattern from a repeat of one already
        // stored.
        if (added) {
            log.line("DEBUG: New unique tile " + to_string(k) + at(t) + ": " +
                     byte_list(pattern.data(), SHOWN_BYTES) + "...");
        } else if (duplicates_logged < 5) {
            ++duplicates_logged;
            log.line("  -> duplicate of unique tile " + to_string(k) +
                     " (data: " + byte_list(pattern.data(), SHOWN_BYTES) + "...)");
        }
    };
    return deduplicate_tiles(picture, src.palettes, src.tile_palette_map, src.empty_tiles, watch);
}

// The page's console shows this: the counts and a look at the first tile that
// has pixels.
std::string debug_info_text(const Picture& picture, const ExportSource& src,
                            const TileDedup& dedup) {
    // unique.size() - 1 leaves out pattern 0, which no tile brought in.
    std::string info = "Processed " + to_string(dedup.encoded_tiles) + " non-empty tiles, " +
                       to_string(dedup.unique.size() - 1) + " unique patterns\n";
    if (!src.palettes.empty()) info += "Palette 0: " + quoted_list(src.palettes[0], 6) + "\n";
    // The first false flag marks the first tile with pixels; its index gives the tile's grid
    // position.
    const auto first = std::find(src.empty_tiles.begin(), src.empty_tiles.end(), false);
    const auto i = static_cast<std::size_t>(first - src.empty_tiles.begin());
    // A flag beyond the picture's tiles has no pixels to show.
    if (first == src.empty_tiles.end() || i >= picture.tile_count()) return info;
    const std::uint32_t x = static_cast<std::uint32_t>(i % picture.tiles_x());
    const std::uint32_t y = static_cast<std::uint32_t>(i / picture.tiles_x());
    info += "First non-empty tile " + to_string(i) + " at (" + to_string(x) + "," + to_string(y) +
            ")\n";
    // TILE_SIDE * x + dx turns the tile position into picture pixels, so these are the tile's own
    // top-left 2x2.
    for (const auto& [dx, dy] : SAMPLE_PIXELS) {
        info += "  pixel(" + to_string(dx) + "," + to_string(dy) +
                ")=" + pixel_text(picture, TILE_SIDE * x + dx, TILE_SIDE * y + dy) + "\n";
    }
    // Reads the palette number the same way cell_bat_word does, so this line matches what the BAT
    // gives the tile.
    const std::uint64_t p = tile_palette_number(src.tile_palette_map, src.empty_tiles, i);
    const std::size_t color_count = palette_or_none(src.palettes, p).size();
    info += "Using palette " + to_string(p) + " with " + to_string(color_count) + " colors\n";
    return info;
}

void log_what_arrived(StderrLines& log, const Picture& picture, const ExportSource& src) {
    log.line("DEBUG export_binaries: " + to_string(src.palettes.size()) + " palettes received");
    if (src.palettes.empty()) return;
    log.line("DEBUG: Palette 0 contents: " + quoted_list(src.palettes[0], src.palettes[0].size()));
    // Sampling reads pixel (1,1), so the picture must be at least one tile wide and high.
    if (picture.width >= TILE_SIDE && picture.height >= TILE_SIDE)
        log_sample_pixels(log, picture, src.palettes[0]);
}

// Row by row, bat_width cells per row, one word each; cells beyond the picture get the word of
// palette 0 and pattern 0.
std::vector<std::uint8_t> bat_bytes(const Picture& picture, const ExportSource& src,
                                    const TileDedup& dedup, bool big_endian) {
    // tile_to_unique serves as the pattern list, so a cell's address is its unique pattern index
    // added to vram_base >> 4.
    const BatTiles tiles{picture.tiles_x(), picture.tiles_y(), dedup.tile_to_unique,
                         src.tile_palette_map, src.empty_tiles};
    std::vector<std::uint8_t> out;
    out.reserve(BAT_WORD_BYTES * std::size_t{src.bat.bat_width} * src.bat.bat_height);
    for (std::uint32_t row = 0; row < src.bat.bat_height; ++row) {
        for (std::uint32_t column = 0; column < src.bat.bat_width; ++column) {
            put_word(out, cell_bat_word(column, row, src.bat, tiles, src.vram_base_address),
                     big_endian);
        }
    }
    return out;
}

// Little-endian swaps the two bytes of every pair of the pattern as encoded.
std::vector<std::uint8_t> tile_bytes(const std::vector<TilePattern>& unique, bool big_endian) {
    std::vector<std::uint8_t> out;
    out.reserve(PATTERN_BYTES * unique.size());
    for (const TilePattern& pattern : unique) {
        // Bytes go in pairs: a pattern starting A B C D is written A B C D big-endian and B A D C
        // little-endian.
        for (std::size_t j = 0; j < PATTERN_BYTES; j += 2) {
            out.push_back(pattern[big_endian ? j : j + 1]);
            out.push_back(pattern[big_endian ? j + 1 : j]);
        }
    }
    return out;
}

// Always all the console's palettes, 0 where a palette or colour is missing.
std::vector<std::uint8_t> palette_bytes(const PaletteList& palettes, bool big_endian) {
    std::vector<std::uint8_t> out;
    out.reserve(PALETTE_BYTES);
    // PALETTE_COUNT palettes of PALETTE_SIZE words, in order, however many palettes arrived.
    for (std::size_t p = 0; p < PALETTE_COUNT; ++p) {
        for (std::size_t c = 0; c < PALETTE_SIZE; ++c)
            put_word(out, palette_word_at(palettes, p, c), big_endian);
    }
    return out;
}

void log_result(StderrLines& log, const BinaryExportResult& out) {
    log.line("DEBUG export_binaries RESULT:");
    log.line("  total_tiles: " + to_string(out.tile_count));
    log.line("  empty_tiles: " + to_string(out.empty_tile_count));
    log.line("  unique_tiles: " + to_string(out.unique_tile_count));
    log.line("  tiles_data size: " + to_string(out.tiles.size()) + " bytes");
}

}  // namespace

std::optional<std::string> bat_size_error(const BatLayout& bat) {
    // A side of 0 still costs a line per row in the assembler text (and a loop
    // over the rows here), so it counts as one cell wide or high.
    const std::uint64_t columns = std::max<std::uint64_t>(bat.bat_width, 1);
    const std::uint64_t rows = std::max<std::uint64_t>(bat.bat_height, 1);
    // The product of two values of at most 32 bits fits in 64 bits. 0x5000 counts as 1x5000,
    // within the limit; 4097x4096 passes 4096x4096 and is refused.
    if (columns * rows <= MAX_BAT_CELLS) return std::nullopt;
    return "BAT too large: " + to_string(bat.bat_width) + "x" + to_string(bat.bat_height) +
           " cells (at most " + to_string(MAX_BAT_CELLS) + ")";
}

std::expected<BinaryExportResult, std::string> export_binaries_of_picture(
    const Picture& picture, const BinaryExportArgs& args) {
    const ExportSource& src = args.source;
    // Checked before the flag reset and before any logging, so a refused BAT prints nothing.
    if (auto error = bat_size_error(src.bat)) return std::unexpected(std::move(*error));
    // Cleared so the first encode of this export may print its diagnostic again; the lines
    // gathered before it are flushed ahead of it.
    DEBUG_TILE_LOGGED.store(false);

    StderrLines log;
    log_what_arrived(log, picture, src);
    // Must run before bat_bytes and tile_bytes, which read its tile_to_unique and unique lists.
    const TileDedup dedup = deduplicate_with_log(log, picture, src);
    log.line("DEBUG: Processed " + to_string(dedup.encoded_tiles) + " non-empty tiles, found " +
             to_string(dedup.unique.size() - 1) + " new unique patterns");
    log.line(std::string("DEBUG: Endianness - BAT: ") + order_name(args.bat_big_endian) +
             ", PAL: " + order_name(args.pal_big_endian) +
             ", TILES: " + order_name(args.tiles_big_endian));

    BinaryExportResult out;
    out.bat = bat_bytes(picture, src, dedup, args.bat_big_endian);
    out.tiles = tile_bytes(dedup.unique, args.tiles_big_endian);
    // Pattern 1 is the first one a tile brought in.
    if (dedup.unique.size() >= 2) {
        log.line(std::string("DEBUG TILES: tiles_big_endian = ") +
                 (args.tiles_big_endian ? "true" : "false"));
        log.line("DEBUG TILES: First tile (raw): " +
                 hex_bytes(dedup.unique[1].data(), SHOWN_BYTES));
        // Skips pattern 0's bytes in the written list, so this line shows pattern 1 after any
        // swap, beside its raw bytes above.
        log.line("DEBUG TILES: First tile (output): " +
                 hex_bytes(out.tiles.data() + PATTERN_BYTES, SHOWN_BYTES));
    }
    // Only the palettes are read, not the map; the list's size does not depend on how many
    // palettes arrived.
    out.palettes = palette_bytes(src.palettes, args.pal_big_endian);

    out.tile_count = picture.tile_count();
    // Includes pattern 0, unlike the count in the log line above.
    out.unique_tile_count = dedup.unique.size();
    out.image_width = picture.width;
    out.image_height = picture.height;
    out.bat_width = src.bat.bat_width;
    out.bat_height = src.bat.bat_height;
    out.palette_count = src.palettes.size();
    out.empty_tile_count = count_true(src.empty_tiles);
    out.debug_info = debug_info_text(picture, src, dedup);

    // The final flush writes the result lines and anything gathered since the last encode.
    log_result(log, out);
    log.flush();
    return out;
}

std::expected<BinaryExportResult, std::string> export_binaries(BinaryExportArgs args) {
    // A decode failure is passed on with its prefixed message; nothing is logged or flushed then.
    const auto picture = decode_export_picture(args.source.image_data);
    if (!picture) return std::unexpected(picture.error());
    return export_binaries_of_picture(*picture, args);
}

}  // namespace tess
