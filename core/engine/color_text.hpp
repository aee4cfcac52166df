// Colour texts ("#RRGGBB"), colour 0, the eight 3-bit levels and colour matching.
//
// Inside the engine colours are packed integers; texts are made only where a
// colour leaves the engine. For upper-case "#RRGGBB" texts the byte order of the
// text equals the numeric order of 0xRRGGBB, so sorting packed values sorts texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Reads "#"* followed by exactly six ASCII characters: three pairs, each two hex
// digits or "+" and one hex digit. Alpha is always 255.
std::optional<Rgba> parse_hex_color(std::string_view text);

// "#RRGGBB" with upper-case digits.
std::string format_hex_color(std::uint8_t r, std::uint8_t g, std::uint8_t b);
inline std::string format_hex_color(std::uint32_t rgb) {
    return format_hex_color(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

inline std::uint32_t pack_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
}

// Colour 0 of a conversion: the background written as a colour text, or "#000000".
std::string color0_text(std::string_view background_color);

// The 3-bit level of an 8-bit channel value (0, 36, 73, ..., 255).
std::uint8_t level3(std::uint8_t v);
std::uint8_t level3_index(std::uint8_t v);

// A palette with its texts read once: entries that are not colour texts are left
// out but the others keep their index.
struct ParsedPalette {
    struct Entry {
        std::uint32_t index;
        std::int32_t r, g, b;
    };
    std::vector<Entry> entries;
    bool empty() const { return entries.empty(); }
};

ParsedPalette parse_palette(const std::vector<std::string>& palette);

inline constexpr std::uint32_t NO_MATCH_DISTANCE = 0xFFFFFFFFu;

// The result of matching a pixel against a palette: the entry's index in the
// palette, its squared RGB distance and its colour.
struct ColorMatch {
    std::uint32_t index = 0;
    std::uint32_t distance = NO_MATCH_DISTANCE;
    Rgba color;
    bool found() const { return distance != NO_MATCH_DISTANCE; }
};

// Smallest squared RGB distance, the lower index on ties; index 0 and distance
// 2^32 - 1 when no entry is a colour. The one nearest-colour search of the
// engine and the exports.
inline ColorMatch match_color(const ParsedPalette& palette, std::int32_t r, std::int32_t g,
                              std::int32_t b) {
    const ParsedPalette::Entry* best = nullptr;
    std::uint32_t best_distance = NO_MATCH_DISTANCE;
    for (const auto& e : palette.entries) {
        const std::int32_t dr = r - e.r, dg = g - e.g, db = b - e.b;
        const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
        if (d < best_distance) {
            best_distance = d;
            best = &e;
        }
    }
    if (!best) return {};
    return {best->index, best_distance,
            Rgba{static_cast<std::uint8_t>(best->r), static_cast<std::uint8_t>(best->g),
                 static_cast<std::uint8_t>(best->b), 255}};
}

ColorMatch match_color(const std::vector<std::string>& palette, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b);

}  // namespace tess
