/*
 * Turns one 8x8 tile into its planar pattern by matching each pixel's colour to the parsed palette
 * and spreading the four low bits of the index over four bit-planes. encode_tile_planar wraps
 * planar_pattern and, in the call that first finds DEBUG_TILE_LOGGED false, also writes
 * tile_diagnostic_text to stderr. The overload without a ParsedPalette parses the palette itself.
 * The diagnostic matches its pixels again on its own, without the pattern's colour cache.
 */
#include "engine/tile_encoder.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "engine/color_text.hpp"

namespace tess {
namespace {

// A tile holds few distinct colours (a rendered tile at most its palette's), so
// each is matched once: a small direct-mapped table of this tile's colours,
// slotted by a multiplicative hash of the packed colour.
constexpr std::uint32_t SEEN_SLOTS = 64;
constexpr std::uint32_t SEEN_SLOT_BITS = 6;              // log2 of SEEN_SLOTS
constexpr std::uint32_t SEEN_HASH_FACTOR = 2654435761u;  // 2^32 divided by the golden ratio
constexpr std::uint32_t NO_COLOR = 0xFFFFFFFFu;          // no packed colour has it

std::uint32_t seen_slot(std::uint32_t rgb) {
    // The top six bits of the 32-bit product pick the slot: rgb 1 gives 2654435761 >> 26 = 39, and
    // rgb 0 gives slot 0.
    return (rgb * SEEN_HASH_FACTOR) >> (32 - SEEN_SLOT_BITS);
}

// The pixel lines name the tile's top-left 2 x 2 pixels.
constexpr std::uint32_t DIAGNOSTIC_PIXELS = 2;
constexpr std::size_t DIAGNOSTIC_ENTRIES = 4;
// Sixteen bytes are the bit-0 and bit-1 planes of all eight rows.
constexpr std::size_t DIAGNOSTIC_BYTES = 16;

}  // namespace

std::atomic<bool> DEBUG_TILE_LOGGED{false};

std::string byte_list(const std::uint8_t* bytes, std::size_t count) {
    std::string out = "[";
    // A count of 0 gives "[]"; the bytes 7 and 200 give "[7, 200]".
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

TilePattern planar_pattern(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                           const ParsedPalette& palette) {
    std::uint32_t seen_rgb[SEEN_SLOTS];
    ColorMatch seen_match[SEEN_SLOTS];
    // seen_match is left unset and is read only after its slot's seen_rgb equals the pixel's
    // colour, so filling with NO_COLOR makes every slot start as a miss.
    std::fill(std::begin(seen_rgb), std::end(seen_rgb), NO_COLOR);
    TilePattern pattern{};
    for (std::uint32_t r = 0; r < 8; ++r) {
        const std::uint8_t* px = picture.pixel(tx * TILE_SIDE, ty * TILE_SIDE + r);
        std::uint8_t planes[4] = {0, 0, 0, 0};
        for (std::uint32_t c = 0; c < 8; ++c, px += 4) {
            const std::uint32_t rgb = pack_rgb(px[0], px[1], px[2]);
            const std::uint32_t slot = seen_slot(rgb);
            // Two colours that share a slot evict each other and are matched again, so the cache
            // only saves work and the index stays the same.
            if (seen_rgb[slot] != rgb) {
                seen_rgb[slot] = rgb;
                seen_match[slot] = match_color(palette, px[0], px[1], px[2]);
            }
            const std::uint32_t index = seen_match[slot].index;
            const auto bit = static_cast<std::uint8_t>(0x80u >> c);
            // Index 5 (binary 0101) at column 2 sets bit 0x20 in planes 0 and 2.
            for (int n = 0; n < 4; ++n) {
                if (index & (1u << n)) planes[n] |= bit;
            }
        }
        pattern[2 * r] = planes[0];
        pattern[2 * r + 1] = planes[1];
        pattern[16 + 2 * r] = planes[2];
        pattern[17 + 2 * r] = planes[3];
    }
    return pattern;
}

std::string tile_diagnostic_text(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                                 const std::vector<std::string>& palette,
                                 const TilePattern& pattern) {
    using std::to_string;
    std::string text = "DEBUG encode_tile_planar: tile (" + to_string(tx) + "," + to_string(ty) +
                       ") palette has " + to_string(palette.size()) + " colors\n";
    for (std::size_t i = 0; i < palette.size() && i < DIAGNOSTIC_ENTRIES; ++i) {
        text += "  palette[" + to_string(i) + "] = " + palette[i];
        if (const auto c = parse_hex_color(palette[i])) {
            text += " -> rgba(" + to_string(c->r) + "," + to_string(c->g) + "," + to_string(c->b) +
                    ")\n";
        } else {
            text += " -> PARSE FAILED\n";
        }
    }
    // Pixels are matched afresh against a newly parsed palette, so the lines show match_color's
    // own index and distance.
    const ParsedPalette parsed = parse_palette(palette);
    for (std::uint32_t r = 0; r < DIAGNOSTIC_PIXELS; ++r) {
        for (std::uint32_t c = 0; c < DIAGNOSTIC_PIXELS; ++c) {
            const std::uint32_t x = tx * TILE_SIDE + c, y = ty * TILE_SIDE + r;
            const std::uint8_t* px = picture.pixel(x, y);
            const ColorMatch m = match_color(parsed, px[0], px[1], px[2]);
            text += "  pixel(" + to_string(x) + "," + to_string(y) + ") rgb(" + to_string(px[0]) +
                    "," + to_string(px[1]) + "," + to_string(px[2]) + ") -> color_idx " +
                    to_string(m.index) + " (dist=" + to_string(m.distance) + ")\n";
        }
    }
    return text + "DEBUG: tile data = " + byte_list(pattern.data(), DIAGNOSTIC_BYTES) + "\n";
}

TilePattern encode_tile_planar(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                               const std::vector<std::string>& palette) {
    // Parses the palette on every call; callers that encode many tiles with one palette pass a
    // ParsedPalette to the other overload.
    return encode_tile_planar(picture, tx, ty, palette, parse_palette(palette));
}

TilePattern encode_tile_planar(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                               const std::vector<std::string>& palette,
                               const ParsedPalette& parsed) {
    // exchange sets the flag and returns its old value in one step, so among concurrent calls only
    // one sees false and prints.
    const bool print = !DEBUG_TILE_LOGGED.exchange(true);
    const TilePattern pattern = planar_pattern(picture, tx, ty, parsed);
    // A line that cannot be written is dropped; the pattern stands.
    if (print) std::fputs(tile_diagnostic_text(picture, tx, ty, palette, pattern).c_str(), stderr);
    return pattern;
}

}  // namespace tess
