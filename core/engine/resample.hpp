// The engine's own separable resampler. The image library enlarges with a bicubic
// interpolator whatever kernel is asked for and its reducers only shrink, so the
// published kernels (nearest, Catmull-Rom, Lanczos3) are applied here both ways:
// kernel support widened by the shrink ratio, pixel centres at +0.5, weights
// normalised over the taps that fall inside the picture, straight (not
// premultiplied) RGBA in float, clamped to 0-255 and rounded at the end.
//
// Weights are computed once per output column and row; each axis is one pass, the
// one that gives the smaller intermediate first. Rows are split over threads, and
// every output value is computed the same way whatever the split, so results do
// not depend on the number of threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/picture.hpp"

namespace tess {

enum class ResampleFilter { nearest, catmull_rom, lanczos3 };

// "nearest" and "catmullrom", exactly; every other text is Lanczos3.
ResampleFilter resample_filter_from_text(std::string_view text);

// The taps of one axis: output i reads `count[i]` source samples from `first[i]`,
// with weights[i * stride + k].
struct ResampleWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;
    std::uint32_t stride = 0;
};

ResampleWeights resample_weights(std::uint32_t source_size, std::uint32_t target_size,
                                 ResampleFilter filter);

// `source` is taken by value so that a caller who moves it in lets its pixels go
// as soon as the first pass is done. A picture already of the size comes back as
// it was.
Picture resample(Picture source, std::uint32_t width, std::uint32_t height, ResampleFilter filter);

}  // namespace tess
