// The benchmarks' photo-like test picture, made in memory so that no picture file
// has to be kept.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "engine/picture.hpp"

namespace bench {

// Sky gradient, hills, textured ground, a few hard-edged shapes and sensor noise.
inline tess::Picture photo_like(std::uint32_t w, std::uint32_t h) {
    tess::Picture pic(w, h);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
            const float horizon =
                0.45f + 0.07f * std::sin(fx * 8.0f) + 0.03f * std::sin(fx * 29.0f);
            float r, g, b;
            if (fy < horizon) {
                r = 80 + 130 * fy, g = 130 + 90 * fy, b = 235 - 50 * fy;
            } else {
                const float t = 0.5f + 0.5f * std::sin(fx * 60.0f + fy * 35.0f);
                r = 60 + 100 * t + 50 * fy, g = 100 + 80 * (1 - t) - 20 * fy, b = 30 + 50 * t;
            }
            const float dx = fx - 0.7f, dy = fy - 0.25f;
            if (dx * dx + dy * dy < 0.004f) r = 250, g = 230, b = 120;  // sun
            if (fx > 0.1f && fx < 0.25f && fy > 0.55f && fy < 0.9f)
                r = 150, g = 40, b = 35;  // house
            const auto channel = [&](float v) {
                return static_cast<std::uint8_t>(
                    std::fmin(std::fmax(v + noise(rng), 0.0f), 255.0f));
            };
            std::uint8_t* px = pic.pixel(x, y);
            px[0] = channel(r), px[1] = channel(g), px[2] = channel(b), px[3] = 255;
        }
    }
    return pic;
}

}  // namespace bench
