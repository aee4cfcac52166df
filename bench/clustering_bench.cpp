// Palette clustering of a 1024x512 3-bit picture (8192 tiles) into 16 palettes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "engine/colour_text.hpp"
#include "engine/palette_clustering.hpp"

namespace {

// Photo-like: a sky gradient, rolling hills and textured ground with noise,
// reduced to 3-bit levels as the conversion does.
tess::Picture synthetic_photo(std::uint32_t w, std::uint32_t h) {
    tess::Picture pic(w, h);
    std::mt19937 rng(20240611);
    std::normal_distribution<float> noise(0.0f, 9.0f);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
            const float horizon =
                0.45f + 0.08f * std::sin(fx * 9.0f) + 0.04f * std::sin(fx * 23.0f);
            float r, g, b;
            if (fy < horizon) {
                r = 90 + 120 * fy;
                g = 140 + 80 * fy;
                b = 230 - 40 * fy;
            } else {
                const float t = 0.5f + 0.5f * std::sin(fx * 40.0f + fy * 25.0f);
                r = 70 + 90 * t + 60 * fy;
                g = 110 + 70 * (1 - t) - 30 * fy;
                b = 40 + 40 * t;
            }
            const auto channel = [&](float v) {
                const float n = std::fmin(std::fmax(v + noise(rng), 0.0f), 255.0f);
                return tess::level3(static_cast<std::uint8_t>(n));
            };
            std::uint8_t* px = pic.pixel(x, y);
            px[0] = channel(r);
            px[1] = channel(g);
            px[2] = channel(b);
            px[3] = 255;
        }
    }
    return pic;
}

void BM_Clustering1024x512(benchmark::State& state) {
    const tess::Picture pic = synthetic_photo(1024, 512);
    // Keep the per-call diagnostic line out of the report.
    const int saved = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    for (auto _ : state) {
        auto result = tess::build_palettes_for_tiles(pic, 16, "#000000", {}, 1);
        benchmark::DoNotOptimize(result);
    }
    dup2(saved, STDERR_FILENO);
    close(null_fd);
    close(saved);
}
BENCHMARK(BM_Clustering1024x512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
