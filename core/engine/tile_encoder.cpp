#include "engine/tile_encoder.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "engine/colour_text.hpp"

namespace tess {

std::atomic<bool> DEBUG_TILE_LOGGED{false};

std::string byte_list(const std::uint8_t* bytes, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

TilePattern encode_tile_planar(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                               const std::vector<std::string>& palette) {
    const bool print = !DEBUG_TILE_LOGGED.exchange(true);
    std::string log;
    if (print) {
        log += "DEBUG encode_tile_planar: tile (" + std::to_string(tx) + "," + std::to_string(ty) +
               ") palette has " + std::to_string(palette.size()) + " colors\n";
        for (std::size_t i = 0; i < palette.size() && i < 4; ++i) {
            log += "  palette[" + std::to_string(i) + "] = " + palette[i];
            if (const auto c = parse_hex_color(palette[i])) {
                log += " -> rgba(" + std::to_string(c->r) + "," + std::to_string(c->g) + "," +
                       std::to_string(c->b) + ")\n";
            } else {
                log += " -> PARSE FAILED\n";
            }
        }
    }

    const ParsedPalette parsed = parse_palette(palette);
    // A tile holds few distinct colours (a rendered tile at most its palette's), so
    // each is matched once: a small direct-mapped table of this tile's colours.
    constexpr std::uint32_t NO_COLOUR = 0xFFFFFFFFu;
    std::uint32_t seen_rgb[64];
    ColourMatch seen_match[64];
    std::fill(std::begin(seen_rgb), std::end(seen_rgb), NO_COLOUR);
    TilePattern pattern{};
    for (std::uint32_t r = 0; r < 8; ++r) {
        const std::uint8_t* px = picture.pixel(tx * 8, ty * 8 + r);
        std::uint8_t planes[4] = {0, 0, 0, 0};
        for (std::uint32_t c = 0; c < 8; ++c, px += 4) {
            const std::uint32_t rgb = pack_rgb(px[0], px[1], px[2]);
            const std::uint32_t slot = (rgb * 2654435761u) >> 26;
            if (seen_rgb[slot] != rgb) {
                seen_rgb[slot] = rgb;
                seen_match[slot] = match_colour(parsed, px[0], px[1], px[2]);
            }
            const ColourMatch m = seen_match[slot];
            if (print && c < 2 && r < 2) {
                log += "  pixel(" + std::to_string(tx * 8 + c) + "," + std::to_string(ty * 8 + r) +
                       ") rgb(" + std::to_string(px[0]) + "," + std::to_string(px[1]) + "," +
                       std::to_string(px[2]) + ") -> color_idx " + std::to_string(m.index) +
                       " (dist=" + std::to_string(m.distance) + ")\n";
            }
            const auto bit = static_cast<std::uint8_t>(0x80u >> c);
            for (int n = 0; n < 4; ++n) {
                if (m.index & (1u << n)) planes[n] |= bit;
            }
        }
        pattern[2 * r] = planes[0];
        pattern[2 * r + 1] = planes[1];
        pattern[16 + 2 * r] = planes[2];
        pattern[17 + 2 * r] = planes[3];
    }

    if (print) {
        log += "DEBUG: tile data = " + byte_list(pattern.data(), 16) + "\n";
        std::fputs(log.c_str(), stderr);
    }
    return pattern;
}

}  // namespace tess
