// Pictures and requests for the tests that drive the harness process.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "../common/conversion_request.hpp"
#include "engine/image_io.hpp"
#include "engine/picture.hpp"

namespace tess::testing_support {

// Gradients under sensor-like noise: what a photo gives the clustering and the
// dithering to do, and a PNG that does not compress to nothing.
inline bool write_photo_like_png(const std::string& path, std::uint32_t w, std::uint32_t h) {
    Picture pic(w, h);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const int base[3] = {static_cast<int>(255 * x / w), static_cast<int>(255 * y / h),
                                 static_cast<int>(128 + 100 * std::sin(x * 0.05 + y * 0.03))};
            std::uint8_t* px = pic.pixel(x, y);
            for (int c = 0; c < 3; ++c)
                px[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0, 255));
            px[3] = 255;
        }
    }
    const auto png = encode_png(pic);
    if (!png) return false;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    return static_cast<bool>(out);
}

// run_conversion's arguments for `input` as one request line's text.
inline std::string conversion_args(const std::string& input, std::uint32_t w, std::uint32_t h,
                                   const std::string& dither = "none") {
    nlohmann::json args = conversion_request(input, w, h);
    args["ditherMode"] = dither;
    return args.dump();
}

// The harness's line for a failure text.
inline std::string err_line(const std::string& text) {
    return "err " + nlohmann::json(text).dump();
}

}  // namespace tess::testing_support
