// Hexadecimal digits, read and written in one place for the engine and the
// exports: colour texts, byte dumps, assembler words, escaped names.
#pragma once

#include <cstdint>
#include <string>

namespace tess {

inline constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The low `digits` hexadecimal digits of `value`, upper case, the most
// significant first.
inline void append_hex(std::string& out, std::uint64_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += HEX_DIGITS[(value >> shift) & 0xF];
}

}  // namespace tess
