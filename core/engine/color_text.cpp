/*
 * Reads and writes "#RRGGBB" colour texts, maps 8-bit channels onto eight 3-bit levels, and turns
 * text palettes into ParsedPalette entries once, so that the inline match_color can compare
 * numbers instead of texts.
 */
#include "engine/color_text.hpp"

#include <cmath>

#include "engine/hex_digits.hpp"

namespace tess {
namespace {

// A pair is two hex digits, or "+" and one hex digit.
int read_pair(char first, char second) {
    // "+" with one digit reads only 0 to 15, so "+F" and "0F" both give 15.
    if (first == '+') return hex_digit_value(second);
    const int hi = hex_digit_value(first), lo = hex_digit_value(second);
    if (hi < 0 || lo < 0) return -1;
    return hi * 16 + lo;
}

}  // namespace

std::optional<Rgba> parse_hex_color(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // Any run of leading '#' is stripped first, then exactly six characters must remain:
    // "##00FF00" is read, "#12345" is refused.
    if (text.size() != 6) return std::nullopt;
    int channel[3];
    for (int i = 0; i < 3; ++i) {
        channel[i] = read_pair(text[2 * i], text[2 * i + 1]);
        if (channel[i] < 0) return std::nullopt;
    }
    return Rgba{static_cast<std::uint8_t>(channel[0]), static_cast<std::uint8_t>(channel[1]),
                static_cast<std::uint8_t>(channel[2]), 255};
}

std::string format_hex_color(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::string out = "#";
    out.reserve(7);
    append_hex(out, pack_rgb(r, g, b), 6);
    return out;
}

std::string color0_text(std::string_view background_color) {
    const auto c = parse_hex_color(background_color);
    // Parsing and formatting again normalises the text: "##+A0B0C" becomes "#0A0B0C".
    return c ? format_hex_color(c->r, c->g, c->b) : std::string("#000000");
}

std::uint8_t level3_index(std::uint8_t v) {
    // Float arithmetic in the written order; no value lands on a half.
    const float q = std::round(static_cast<float>(v) / 255.0f * 7.0f);
    return static_cast<std::uint8_t>(q);
}

std::uint8_t level3(std::uint8_t v) {
    // Index 5 gives 5 / 7 * 255 = 182.14, which rounds to 182; the clamp keeps the cast within 0
    // to 255.
    const float level = std::round(static_cast<float>(level3_index(v)) / 7.0f * 255.0f);
    return static_cast<std::uint8_t>(std::fmin(std::fmax(level, 0.0f), 255.0f));
}

ParsedPalette parse_palette(const std::vector<std::string>& palette) {
    ParsedPalette parsed;
    parsed.entries.reserve(palette.size());
    for (std::uint32_t k = 0; k < palette.size(); ++k) {
        // `k` is the position in the input list, so a refused text does not shift later indices:
        // ["#000000", "x", "#FFFFFF"] gives entries 0 and 2.
        if (const auto c = parse_hex_color(palette[k]))
            parsed.entries.push_back({k, c->r, c->g, c->b});
    }
    return parsed;
}

ColorMatch match_color(const std::vector<std::string>& palette, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b) {
    // The texts are parsed again on every call.
    return match_color(parse_palette(palette), r, g, b);
}

}  // namespace tess
