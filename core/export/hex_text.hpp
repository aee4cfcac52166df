// "$" and upper-case hexadecimal digits: how the assembler text and the report
// write addresses and words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tess {

// At least `min_digits` digits, more when the value needs them: printf says that
// in one format, where append_hex writes a fixed count.
inline std::string dollar_hex(std::uint64_t value, int min_digits) {
    char text[24];
    std::snprintf(text, sizeof text, "$%0*llX", min_digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace tess
