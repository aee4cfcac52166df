// Fitting a picture inside the output size: the fitted box and source-over
// compositing onto a canvas of the fill colour.
#pragma once

#include <cstdint>

#include "engine/color_text.hpp"
#include "engine/picture.hpp"

namespace tess {

struct FitBox {
    std::uint32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// A w x h picture scaled by min(W / w, H / h) (64-bit float), each side rounded
// half away from zero and at least 1, centred at floor((W - width) / 2) and
// floor((H - height) / 2). A side wider than the target (only when that target
// side is 0) is placed at 0.
FitBox fit_box(std::uint32_t w, std::uint32_t h, std::uint32_t target_width,
               std::uint32_t target_height);

// A canvas of `fill` with `top` drawn over it at (x, y), source over: alpha 0
// keeps the canvas, 255 replaces it, anything between mixes red, green and blue
// in 32-bit float, truncated. The canvas stays opaque; what falls outside it is
// dropped.
Picture composite_over_fill(const Picture& top, std::uint32_t width, std::uint32_t height,
                            std::uint32_t x, std::uint32_t y, Rgba fill);

}  // namespace tess
