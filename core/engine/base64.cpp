/*
 * Encodes bytes through GLib and decodes them with a strict, table-driven decoder of its own, so
 * that only text of the exact shape the encoder writes yields bytes; anything else gives nothing.
 */
#include "engine/base64.hpp"

#include <glib.h>

#include <array>

namespace tess {
namespace {

// Table value for every byte outside the alphabet; its two high bits are set, while real digits
// run from 0 to 63.
constexpr std::uint8_t NOT_BASE64 = 0xFF;

// Maps each byte to its 6-bit digit value and is built at compile time.
constexpr std::array<std::uint8_t, 256> DIGITS = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(NOT_BASE64);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // GLib allocates the text, so it is copied into a std::string and then freed here.
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// GLib's decoder skips what is not in the alphabet; this one refuses it.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Padding is judged from the last two characters only; an "=" anywhere else is left for the
    // table to reject.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // Example: "TWE=" has one pad, giving 4/4*3-1 = 2 bytes.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
    const auto digit = [&](std::size_t i) { return DIGITS[static_cast<unsigned char>(text[i])]; };
    std::size_t o = 0;
    const std::size_t full = text.size() - (padding ? 4 : 0);
    for (std::size_t i = 0; i < full; i += 4) {
        const std::uint8_t a = digit(i), b = digit(i + 1), c = digit(i + 2), d = digit(i + 3);
        // Any digit with bit 6 or 7 set is not from the alphabet, which includes "=" inside a full
        // group.
        if ((a | b | c | d) & 0xC0) return std::nullopt;
        out[o++] = static_cast<std::uint8_t>(a << 2 | b >> 4);
        out[o++] = static_cast<std::uint8_t>(b << 4 | c >> 2);
        out[o++] = static_cast<std::uint8_t>(c << 6 | d);
    }
    if (padding) {
        const std::size_t i = full;
        const std::uint8_t a = digit(i), b = digit(i + 1);
        const std::uint8_t c = padding == 1 ? digit(i + 2) : 0;
        if ((a | b | c) & 0xC0) return std::nullopt;
        // The bits past the last byte are zero in what the encoder writes.
        if (padding == 2 ? (b & 0x0F) : (c & 0x03)) return std::nullopt;
        // With "TWE=", a=19, b=22 and c=4 give 19<<2|22>>4 = 77, then (22<<4|4>>2)&0xFF = 97,
        // which spells "Ma".
        out[o++] = static_cast<std::uint8_t>(a << 2 | b >> 4);
        if (padding == 1) out[o++] = static_cast<std::uint8_t>(b << 4 | c >> 2);
    }
    return out;
}

}  // namespace tess
