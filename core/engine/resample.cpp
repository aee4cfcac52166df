/*
 * Resamples an RGBA picture in two separable passes, horizontal then vertical, while the source
 * rows stream in. resample_weights gives each output pixel on one axis its first source pixel, its
 * tap count and normalized weights, padded to a common stride. start_row_resample builds the
 * weights for both axes and sizes a ring of horizontally filtered float rows. feed_rows, called
 * with consecutive batches of rows from the top, filters each row into the ring and writes every
 * output row whose vertical taps have all arrived. finish_row_resample frees the ring and hands
 * over the picture, and resample runs all three over a whole picture.
 */
#include "engine/resample.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tess {
namespace {

using V4 = float __attribute__((vector_size(16)));
using U8x4 = std::uint8_t __attribute__((vector_size(4)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));

double lanczos3(double x) {
    x = std::fabs(x);
    // Near zero the formula is 0/0, so the limit value 1 is returned.
    if (x < 1e-12) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    // Windowed sinc with three lobes, sin(πx)·sin(πx/3)·3/(πx)², zero from 3 outward.
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Cubic convolution with B = 0, C = 0.5.
double catmull_rom(double x) {
    x = std::fabs(x);
    // At x = 0 this gives 1, and at x = 1 and x = 2 both pieces give 0.
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

V4 load4(const std::uint8_t* p) {
    U8x4 bytes;
    std::memcpy(&bytes, p, 4);
    return __builtin_convertvector(bytes, V4);
}

// An opaque pixel: alpha 255, as the RGBA rows would have it.
V4 load3(const std::uint8_t* p) {
    return V4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 255};
}

V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store4(float* p, V4 v) {
    std::memcpy(p, &v, sizeof v);
}

void store4(std::uint8_t* p, V4 v) {
    const V4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    // Clamped to 0..255 first, then v + 0.5 is truncated: 127.5 becomes 128, 254.7 becomes 255 and
    // -3 becomes 0.
    v = v < zero ? zero : v;
    v = v > top ? top : v;
    // Non-negative, so truncating v + 0.5 rounds halves away from zero.
    const I32x4 i = __builtin_convertvector(v + half, I32x4);
    const U8x4 bytes = __builtin_convertvector(i, U8x4);
    std::memcpy(p, &bytes, 4);
}

// Output pixels filtered side by side: each has its own accumulator and adds
// its taps in the same order as alone, so the sums are bit for bit the same,
// but the chains of additions no longer wait on one another.
constexpr std::uint32_t ACROSS = 4;

// One source row of RGB or RGBA pixels to a row of dst_w float pixels. `line`
// holds src_w pixels and `w.stride` zero pixels after them: a tap past a
// pixel's own count has weight 0 and reads 0 there, which adds +0 to a sum
// that is never -0, and so changes nothing.
void filter_row(const std::uint8_t* in, std::uint32_t bands, std::uint32_t src_w, float* line,
                float* out, const ResampleWeights& w) {
    // The source row is first turned into floats in line, with RGB pixels given alpha 255, so both
    // layouts share one tap loop.
    if (bands == 3) {
        for (std::uint32_t x = 0; x < src_w; ++x) store4(line + x * 4, load3(in + x * 3));
    } else {
        for (std::uint32_t x = 0; x < src_w; ++x) store4(line + x * 4, load4(in + x * 4));
    }
    const std::size_t dst_w = w.first.size();
    std::size_t x = 0;
    for (; x + ACROSS <= dst_w; x += ACROSS) {
        const float* taps = w.weights.data() + x * w.stride;
        const float* px0 = line + std::size_t{w.first[x]} * 4;
        const float* px1 = line + std::size_t{w.first[x + 1]} * 4;
        const float* px2 = line + std::size_t{w.first[x + 2]} * 4;
        const float* px3 = line + std::size_t{w.first[x + 3]} * 4;
        // All four run to the largest count in the group; the shorter ones read weight-0 taps from
        // the stride padding and zero pixels past the row's end.
        const std::uint32_t n =
            std::max({w.count[x], w.count[x + 1], w.count[x + 2], w.count[x + 3]});
        V4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        for (std::uint32_t k = 0; k < n; ++k) {
            a0 += taps[k] * load4(px0 + k * 4);
            a1 += taps[w.stride + k] * load4(px1 + k * 4);
            a2 += taps[2 * w.stride + k] * load4(px2 + k * 4);
            a3 += taps[3 * w.stride + k] * load4(px3 + k * 4);
        }
        store4(out + x * 4, a0);
        store4(out + x * 4 + 4, a1);
        store4(out + x * 4 + 8, a2);
        store4(out + x * 4 + 12, a3);
    }
    // The last dst_w mod 4 pixels run one at a time, each to its own count.
    for (; x < dst_w; ++x) {
        const float* taps = w.weights.data() + x * w.stride;
        const float* px = line + std::size_t{w.first[x]} * 4;
        V4 acc = {0, 0, 0, 0};
        for (std::uint32_t k = 0; k < w.count[x]; ++k) acc += taps[k] * load4(px + k * 4);
        store4(out + x * 4, acc);
    }
}

// Rows of the ring are kept for at most this many new rows at a time.
constexpr std::uint32_t CHUNK_ROWS = 128;

}  // namespace

std::uint32_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on; if that call fails or reports none, the hardware
    // thread count is used, never less than 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint32_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ResampleFilter resample_filter_from_text(std::string_view text) {
    if (text == "nearest") return ResampleFilter::nearest;
    if (text == "catmullrom") return ResampleFilter::catmull_rom;
    // Any text that is neither of the two names gives Lanczos.
    return ResampleFilter::lanczos3;
}

ResampleWeights resample_weights(std::uint32_t source_size, std::uint32_t target_size,
                                 ResampleFilter filter) {
    ResampleWeights w;
    w.first.assign(target_size, 0);
    w.count.assign(target_size, 0);
    if (target_size == 0 || source_size == 0) return w;

    // Nearest, and also any equal-size mapping: source 10 to target 4 gives (2i+1)·10/8 = 1, 3, 6,
    // 8, and equal sizes give j = i, the identity.
    if (filter == ResampleFilter::nearest || source_size == target_size) {
        // The source pixel under the output pixel's centre, in exact integers.
        w.stride = 1;
        w.weights.assign(target_size, 1.0f);
        for (std::uint32_t i = 0; i < target_size; ++i) {
            const std::uint64_t j =
                (2 * std::uint64_t{i} + 1) * source_size / (2 * std::uint64_t{target_size});
            w.first[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(j, source_size - 1));
            w.count[i] = 1;
        }
        return w;
    }

    const auto kernel = filter == ResampleFilter::lanczos3 ? lanczos3 : catmull_rom;
    const double radius = filter == ResampleFilter::lanczos3 ? 3.0 : 2.0;
    const double scale = static_cast<double>(source_size) / target_size;
    // Shrinking widens the kernel by the scale, so it covers every source pixel that falls under
    // the output pixel; enlarging keeps the kernel at its own radius.
    const double stretch = std::max(scale, 1.0);
    const double support = radius * stretch;

    std::vector<std::vector<double>> taps(target_size);
    for (std::uint32_t i = 0; i < target_size; ++i) {
        // Output centres in source coordinates: shrinking 1000 to 250 gives scale 4, output 0
        // centred at 2.0 and support 12, so its taps run from 0 (clamped from -10) to 14 before
        // trimming.
        const double centre = (i + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, std::int64_t{source_size} - 1);
        std::vector<double> t;
        for (std::int64_t j = lo; j <= hi; ++j) t.push_back(kernel((j + 0.5 - centre) / stretch));
        // Taps of weight 0 at either end cost time and change nothing.
        std::size_t a = 0, b = t.size();
        while (a < b && t[a] == 0.0) ++a;
        while (b > a && t[b - 1] == 0.0) --b;
        double sum = 0;
        for (std::size_t k = a; k < b; ++k) sum += t[k];
        if (a == b || sum == 0.0) {
            // Cannot happen with these kernels; the nearest pixel keeps it sound.
            const auto j =
                std::min<std::int64_t>(static_cast<std::int64_t>(centre), source_size - 1);
            w.first[i] = static_cast<std::uint32_t>(j);
            taps[i] = {1.0};
        } else {
            // first skips the trimmed leading zeros, and the weights are divided by their sum so
            // each set totals 1 and a flat area keeps its value.
            w.first[i] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(a));
            taps[i].assign(t.begin() + static_cast<std::ptrdiff_t>(a),
                           t.begin() + static_cast<std::ptrdiff_t>(b));
            for (double& v : taps[i]) v /= sum;
        }
        w.count[i] = static_cast<std::uint32_t>(taps[i].size());
        // stride is the largest tap count and the row length of the weights table; shorter rows
        // are padded with zeros.
        w.stride = std::max(w.stride, w.count[i]);
    }
    w.weights.assign(std::size_t{target_size} * w.stride, 0.0f);
    for (std::uint32_t i = 0; i < target_size; ++i) {
        for (std::size_t k = 0; k < taps[i].size(); ++k) {
            w.weights[std::size_t{i} * w.stride + k] = static_cast<float>(taps[i][k]);
        }
    }
    return w;
}

RowResampler start_row_resample(std::uint32_t source_width, std::uint32_t source_height,
                                std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
    RowResampler r;
    r.source_width = source_width;
    r.source_height = source_height;
    r.out = Picture(width, height);
    // With any zero side no weights or ring are made, so feed_rows does nothing and out stays as
    // allocated.
    if (width == 0 || height == 0 || source_width == 0 || source_height == 0) return r;
    r.wx = resample_weights(source_width, width, filter);
    r.wy = resample_weights(source_height, height, filter);
    // The oldest row that output y or any later one still reads, and the most
    // rows any output waits on: the ring holds those plus one chunk.
    r.oldest.resize(height);
    std::uint32_t window = 0;
    for (std::uint32_t y = height; y-- > 0;) {
        // Built from the bottom, oldest[y] is the least first over outputs y and later: firsts 5,
        // 3, 7 give oldest 3, 3, 7.
        r.oldest[y] = y + 1 < height ? std::min(r.wy.first[y], r.oldest[y + 1]) : r.wy.first[y];
        window = std::max(window, r.wy.first[y] + r.wy.count[y] - r.oldest[y]);
    }
    r.ring_rows = window + CHUNK_ROWS;
    r.ring.resize(std::size_t{r.ring_rows} * width * 4);
    return r;
}

void feed_rows(RowResampler& r, const std::uint8_t* rows, std::uint32_t count, std::size_t stride,
               std::uint32_t bands) {
    const std::uint32_t w = r.out.width, h = r.out.height;
    // An empty ring, from a zero side or after finish_row_resample, makes the call a no-op.
    if (r.ring.empty()) return;
    const std::size_t row_len = std::size_t{w} * 4;
    while (count > 0 && r.rows_in < r.source_height) {
        // Rows before `needed` are read by no output still to come.
        const std::uint32_t needed = r.rows_out < h ? r.oldest[r.rows_out] : r.rows_in;
        // room counts the ring slots that hold no row still to be read, so writing n rows at slot
        // (row mod ring_rows) overwrites only finished ones.
        const std::uint32_t room = r.ring_rows - (r.rows_in - needed);
        const std::uint32_t n = std::min({count, room, CHUNK_ROWS, r.source_height - r.rows_in});
        const std::uint32_t base = r.rows_in;
        // Each call filters rows b to e of the batch with its own line buffer, which holds src_w
        // pixels plus stride zero pixels of padding, so no two ranges share scratch space.
        for_row_ranges(n, row_len * r.wx.stride / 4, [&](std::uint32_t b, std::uint32_t e) {
            std::vector<float> line((std::size_t{r.source_width} + r.wx.stride) * 4);
            for (std::uint32_t i = b; i < e; ++i) {
                filter_row(rows + i * stride, bands, r.source_width, line.data(),
                           r.ring.data() + std::size_t{(base + i) % r.ring_rows} * row_len, r.wx);
            }
        });
        r.rows_in += n;
        rows += n * stride;
        count -= n;

        // Output row y is ready once its last tap, row first + count - 1, is in the ring; rows are
        // written in order, so the scan stops at the first one not ready.
        std::uint32_t ready = r.rows_out;
        while (ready < h && r.wy.first[ready] + r.wy.count[ready] <= r.rows_in) ++ready;
        const std::uint32_t from = r.rows_out;
        for_row_ranges(
            ready - from, row_len * r.wy.stride / 4, [&](std::uint32_t b, std::uint32_t e) {
                std::vector<float> acc(row_len);
                for (std::uint32_t y = from + b; y < from + e; ++y) {
                    std::fill(acc.begin(), acc.end(), 0.0f);
                    for (std::uint32_t k = 0; k < r.wy.count[y]; ++k) {
                        const float weight = r.wy.weights[std::size_t{y} * r.wy.stride + k];
                        // Source row j sits in ring slot j mod ring_rows, where the horizontal
                        // pass stored it.
                        const float* in = r.ring.data() +
                                          std::size_t{(r.wy.first[y] + k) % r.ring_rows} * row_len;
                        for (std::size_t i = 0; i < row_len; i += 4) {
                            store4(acc.data() + i, load4(acc.data() + i) + weight * load4(in + i));
                        }
                    }
                    std::uint8_t* out = r.out.rgba.data() + std::size_t{y} * row_len;
                    // Sums are clamped and rounded to bytes only here, after both passes, so the
                    // float rows keep their precision between the two passes.
                    for (std::size_t i = 0; i < row_len; i += 4)
                        store4(out + i, load4(acc.data() + i));
                }
            });
        r.rows_out = ready;
    }
}

Picture finish_row_resample(RowResampler& r) {
    // Frees the ring and moves the picture out; r holds no picture afterwards.
    r.ring = {};
    return std::move(r.out);
}

Picture resample(Picture source, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
    // An equal size returns the picture untouched, whatever the filter.
    if (source.width == width && source.height == height) return source;
    RowResampler r = start_row_resample(source.width, source.height, width, height, filter);
    // Every source row goes in as one batch, so every output row is written before
    // finish_row_resample.
    feed_rows(r, source.rgba.data(), source.height, std::size_t{source.width} * 4);
    return finish_row_resample(r);
}

}  // namespace tess
