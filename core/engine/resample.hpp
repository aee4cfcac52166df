// The engine's own separable resampler. The image library enlarges with a bicubic
// interpolator whatever kernel is asked for and its reducers only shrink, so the
// published kernels (nearest, Catmull-Rom, Lanczos3) are applied here both ways:
// kernel support widened by the shrink ratio, pixel centres at +0.5, weights
// normalised over the taps that fall inside the picture, straight (not
// premultiplied) RGBA in float, clamped to 0-255 and rounded at the end.
//
// Weights are computed once per output column and row. Source rows are taken in
// order, filtered across into a small ring of float rows, and each output row is
// made down the ring as soon as the rows it reads have arrived: the decoder can
// hand its rows straight in, and no full-size copy of the source is ever held.
// Rows are split over threads; every output value is computed the same way
// whatever the split, so results do not depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <thread>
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

// A resampling fed with source rows top to bottom (start, feed, finish).
struct RowResampler {
    std::uint32_t source_width = 0, source_height = 0;
    ResampleWeights wx, wy;
    std::vector<std::uint32_t> oldest;  // smallest first row read by output y or later
    std::uint32_t ring_rows = 0;
    std::vector<float> ring;  // filtered source rows, row r in slot r % ring_rows
    std::uint32_t rows_in = 0, rows_out = 0;
    Picture out;
};

RowResampler start_row_resample(std::uint32_t source_width, std::uint32_t source_height,
                                std::uint32_t width, std::uint32_t height, ResampleFilter filter);
// The next `count` source rows, `stride` bytes apart, source_width pixels each
// of `bands` bytes: RGBA, or RGB taken as opaque.
void feed_rows(RowResampler& r, const std::uint8_t* rows, std::uint32_t count, std::size_t stride,
               std::uint32_t bands = 4);
// The output, complete once every source row has been fed.
Picture finish_row_resample(RowResampler& r);

// The cores this thread may run on (taskset, cpusets), at least 1.
std::uint32_t usable_cores();

// Runs fn(begin, end) over [0, rows) in ranges, on as many threads as the work
// is worth. A thread that cannot be started leaves its ranges to the calling
// thread; every thread started is joined before this returns, and the first
// exception of any range (a worker's bad_alloc) is thrown here after that.
template <class Fn>
void for_row_ranges(std::uint32_t rows, std::size_t work_per_row, Fn fn) {
    constexpr std::size_t WORK_PER_THREAD = 1u << 21;
    const std::size_t hw = usable_cores();
    const std::size_t by_work = std::max<std::size_t>(1, rows * work_per_row / WORK_PER_THREAD);
    const auto threads =
        static_cast<std::uint32_t>(std::min({hw, by_work, std::size_t{rows}, std::size_t{8}}));
    if (threads <= 1) {
        fn(0u, rows);
        return;
    }
    const std::uint32_t chunk = (rows + threads - 1) / threads;
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    const auto run = [&](std::uint32_t slot, std::uint32_t begin) noexcept {
        try {
            fn(begin, std::min(rows, begin + chunk));
        } catch (...) {
            failures[slot] = std::current_exception();
        }
    };
    std::uint32_t begin = chunk, slot = 1;
    try {
        for (; begin < rows; begin += chunk, ++slot) pool.emplace_back(run, slot, begin);
    } catch (...) {
        // No thread to spare (address space, a process limit): the rest runs here.
    }
    for (; begin < rows; begin += chunk, ++slot) run(slot, begin);
    run(0, 0);
    for (auto& t : pool) t.join();
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// A picture already of the size comes back as it was.
Picture resample(Picture source, std::uint32_t width, std::uint32_t height, ResampleFilter filter);

}  // namespace tess
