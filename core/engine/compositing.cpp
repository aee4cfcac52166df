/*
 * Places a scaled picture inside the output and paints it onto a solid canvas: fit_box gives the
 * scaled size and the centring offset, which composite_over_fill then takes as its x and y.
 */
#include "engine/compositing.hpp"

#include <algorithm>
#include <cmath>

namespace tess {
namespace {

std::uint32_t fitted_side(double side) {
    const double r = std::round(side);
    // The negated test sends NaN as well as anything below 1 to 1; values at or past 2^32 - 1
    // saturate instead of overflowing the cast.
    if (!(r >= 1.0)) return 1;
    return r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
}

}  // namespace

FitBox fit_box(std::uint32_t w, std::uint32_t h, std::uint32_t target_width,
               std::uint32_t target_height) {
    FitBox box;
    // Equal sizes skip the division, so the box is exactly the picture at offset 0.
    if (w == target_width && h == target_height) {
        box.width = w;
        box.height = h;
        return box;
    }
    // For example, 640 x 480 into 256 x 224: s = min(0.4, 0.467) = 0.4, giving 256 x 192 at x 0, y
    // 16.
    const double s =
        std::min(static_cast<double>(target_width) / w, static_cast<double>(target_height) / h);
    box.width = fitted_side(w * s);
    box.height = fitted_side(h * s);
    // The test keeps the unsigned subtraction from wrapping when a side exceeds its target.
    box.x = box.width <= target_width ? (target_width - box.width) / 2 : 0;
    box.y = box.height <= target_height ? (target_height - box.height) / 2 : 0;
    return box;
}

Picture composite_over_fill(const Picture& top, std::uint32_t width, std::uint32_t height,
                            std::uint32_t x, std::uint32_t y, Rgba fill) {
    Picture canvas(width, height);
    for (std::size_t i = 0; i < canvas.rgba.size(); i += 4) {
        canvas.rgba[i] = fill.r;
        canvas.rgba[i + 1] = fill.g;
        canvas.rgba[i + 2] = fill.b;
        // The canvas is opaque whatever alpha `fill` carries.
        canvas.rgba[i + 3] = 255;
    }
    // An origin outside the canvas leaves only the fill, and this also keeps width - x and height
    // - y from wrapping.
    if (x >= width || y >= height) return canvas;
    const std::uint32_t cols = std::min(top.width, width - x);
    const std::uint32_t rows = std::min(top.height, height - y);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* src = top.pixel(0, r);
        std::uint8_t* dst = canvas.pixel(x, y + r);
        for (std::uint32_t c = 0; c < cols; ++c, src += 4, dst += 4) {
            const std::uint8_t a = src[3];
            if (a == 0) continue;
            if (a == 255) {
                std::copy_n(src, 4, dst);
                continue;
            }
            const float af = a;
            for (int k = 0; k < 3; ++k) {
                // For example, source 200 over 100 at alpha 128: 100.39 + 49.80 = 150.19,
                // truncated to 150; the canvas alpha stays 255.
                const float mixed = static_cast<float>(src[k]) * af / 255.0f +
                                    static_cast<float>(dst[k]) * (1.0f - af / 255.0f);
                dst[k] = static_cast<std::uint8_t>(std::min(mixed, 255.0f));
            }
        }
    }
    return canvas;
}

}  // namespace tess
