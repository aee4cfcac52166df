// Small picture files whose headers claim a size of our choosing, for the
// refusals that must come from the header alone.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tess::testing_support {

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

inline void put_be(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// A PNG's IHDR rewritten to claim w x h, its CRC made right again.
inline std::vector<std::uint8_t> png_claiming(std::vector<std::uint8_t> png, std::uint32_t w,
                                              std::uint32_t h) {
    put_be(png, 16, w, 4);
    put_be(png, 20, h, 4);
    put_be(png, 29, crc32(png.data() + 12, 17), 4);  // IHDR type and data
    return png;
}

// A JPEG's frame header rewritten to claim w x h.
inline std::vector<std::uint8_t> jpeg_claiming(std::vector<std::uint8_t> jpeg, std::uint32_t w,
                                               std::uint32_t h) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            put_be(jpeg, i + 5, h, 2);
            put_be(jpeg, i + 7, w, 2);
            break;
        }
    }
    return jpeg;
}

// A GIF of one w x h frame whose data stops after a single pixel.
inline std::vector<std::uint8_t> gif_claiming(std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
    const auto le16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    le16(w), le16(h);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two colours
    b.push_back(0x2C);
    le16(0), le16(0), le16(w), le16(h);
    // LZW of minimum code size 2: clear, index 0, end.
    b.insert(b.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return b;
}

// A lossless WebP whose header claims w x h (at most 16384 a side); no pixel data.
inline std::vector<std::uint8_t> webp_claiming(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t bits = (w - 1) | (h - 1) << 14;
    std::vector<std::uint8_t> vp8l = {0x2F,
                                      static_cast<std::uint8_t>(bits),
                                      static_cast<std::uint8_t>(bits >> 8),
                                      static_cast<std::uint8_t>(bits >> 16),
                                      static_cast<std::uint8_t>(bits >> 24),
                                      0,
                                      0,
                                      0};
    const auto le32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F'};
    le32(b, static_cast<std::uint32_t>(12 + vp8l.size()));
    b.insert(b.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    le32(b, static_cast<std::uint32_t>(vp8l.size()));
    b.insert(b.end(), vp8l.begin(), vp8l.end());
    return b;
}

// An 8 x 8 colour picture of 8 or 16 bits a sample saved by the library,
// `options` as for vips_image_write_to_buffer (".png[interlace]", ".jpg[interlace]").
inline std::vector<std::uint8_t> small_file(const char* options, bool sixteen_bits = false) {
    EXPECT_EQ(VIPS_INIT("tessaline-tests"), 0);
    std::vector<std::uint16_t> wide(8 * 8 * 3);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(i * 1000);
    std::vector<std::uint8_t> narrow(wide.size());
    for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<std::uint8_t>(i * 5);
    VipsImage* raw =
        sixteen_bits
            ? vips_image_new_from_memory(wide.data(), wide.size() * 2, 8, 8, 3, VIPS_FORMAT_USHORT)
            : vips_image_new_from_memory(narrow.data(), narrow.size(), 8, 8, 3, VIPS_FORMAT_UCHAR);
    VipsImage* image = nullptr;
    EXPECT_EQ(
        vips_copy(raw, &image, "interpretation",
                  sixteen_bits ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, nullptr),
        0);
    g_object_unref(raw);
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_image_write_to_buffer(image, options, &buffer, &length, nullptr), 0)
        << vips_error_buffer();
    g_object_unref(image);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> out(bytes, bytes + length);
    g_free(buffer);
    return out;
}

}  // namespace tess::testing_support
