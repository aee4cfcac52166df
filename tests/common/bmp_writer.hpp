// Builds BMP files byte by byte for the tests, so that every header, depth and
// compression can be made, and damaged on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace tess::testing_support {

inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

struct BmpLayout {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t info_size = 40;  // 12, 40, 52, 56, 108 or 124
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    bool top_down = false;
    std::vector<std::array<std::uint8_t, 3>> palette;  // RGB
    std::uint32_t colors_used = 0;
    // Red, green, blue, alpha: in the header from 52 bytes on, otherwise after it
    // (three, or four for BI_ALPHABITFIELDS) when the compression is a bit-field one.
    std::array<std::uint32_t, 4> masks{};
};

// The whole file: headers, masks, palette, then `pixels` as stored.
inline std::vector<std::uint8_t> bmp_file(const BmpLayout& s,
                                          const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> info;
    put32(info, s.info_size);
    if (s.info_size == 12) {
        put16(info, s.width);
        put16(info, s.height);
        put16(info, 1);
        put16(info, s.bits);
    } else {
        put32(info, s.width);
        put32(info, s.top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(s.height))
                               : s.height);
        put16(info, 1);
        put16(info, s.bits);
        put32(info, s.compression);
        put32(info, static_cast<std::uint32_t>(pixels.size()));
        put32(info, 2835);
        put32(info, 2835);
        put32(info, s.colors_used);
        put32(info, 0);
        if (s.info_size >= 52) {
            for (int i = 0; i < (s.info_size >= 56 ? 4 : 3); ++i) put32(info, s.masks[i]);
        }
        info.resize(s.info_size, 0);
        if (s.info_size == 40 && (s.compression == 3 || s.compression == 6)) {
            for (int i = 0; i < (s.compression == 6 ? 4 : 3); ++i) put32(info, s.masks[i]);
        }
    }
    for (const auto& c : s.palette) {
        info.push_back(c[2]);
        info.push_back(c[1]);
        info.push_back(c[0]);
        if (s.info_size != 12) info.push_back(0);
    }
    std::vector<std::uint8_t> out = {'B', 'M'};
    const auto offset = static_cast<std::uint32_t>(14 + info.size());
    put32(out, offset + static_cast<std::uint32_t>(pixels.size()));
    put32(out, 0);
    put32(out, offset);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// Uncompressed rows in file order: `value(x, y)` (y from the top) is the pixel's
// palette index, or its 16- or 32-bit word, or 0xRRGGBB at 24 bits.
inline std::vector<std::uint8_t> stored_rows(
    const BmpLayout& s, const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& value) {
    const std::size_t stride = (std::size_t{s.width} * s.bits + 31) / 32 * 4;
    std::vector<std::uint8_t> out;
    for (std::uint32_t r = 0; r < s.height; ++r) {
        const std::uint32_t y = s.top_down ? r : s.height - 1 - r;
        std::vector<std::uint8_t> row(stride, 0);
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::uint32_t v = value(x, y);
            switch (s.bits) {
                case 1:
                    row[x / 8] |= static_cast<std::uint8_t>((v & 1) << (7 - x % 8));
                    break;
                case 4:
                    row[x / 2] |= static_cast<std::uint8_t>((v & 15) << (x % 2 ? 0 : 4));
                    break;
                case 8:
                    row[x] = static_cast<std::uint8_t>(v);
                    break;
                case 16:
                    row[2 * x] = static_cast<std::uint8_t>(v);
                    row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
                    break;
                case 24:
                    row[3 * x] = static_cast<std::uint8_t>(v);
                    row[3 * x + 1] = static_cast<std::uint8_t>(v >> 8);
                    row[3 * x + 2] = static_cast<std::uint8_t>(v >> 16);
                    break;
                default:
                    for (int b = 0; b < 4; ++b)
                        row[4 * x + b] = static_cast<std::uint8_t>(v >> (8 * b));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace tess::testing_support
