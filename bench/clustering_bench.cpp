// Palette clustering of a 1024x512 3-bit picture (8192 tiles) into 16 palettes, and
// of 3-bit noise from 8,192 to 65,536 tiles.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "bench/photo_like.hpp"
#include "engine/color_text.hpp"
#include "engine/palette_clustering.hpp"

namespace {

// The benchmarks' photo-like picture, reduced to 3-bit levels as the conversion does.
tess::Picture synthetic_photo(std::uint32_t w, std::uint32_t h) {
    tess::Picture pic = bench::photo_like(w, h);
    for (std::size_t i = 0; i < pic.rgba.size(); ++i)
        if (i % 4 != 3) pic.rgba[i] = tess::level3(pic.rgba[i]);
    return pic;
}

// 3-bit noise: every tile holds many of the 512 colours.
tess::Picture noise_3bit(std::uint32_t w, std::uint32_t h) {
    tess::Picture pic(w, h);
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < pic.rgba.size(); ++i)
        pic.rgba[i] = i % 4 == 3 ? 255 : tess::level3(static_cast<std::uint8_t>(rng() >> 24));
    return pic;
}

void cluster(benchmark::State& state, const tess::Picture& pic) {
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

void BM_Clustering1024x512(benchmark::State& state) {
    cluster(state, synthetic_photo(1024, 512));
}
BENCHMARK(BM_Clustering1024x512)->Unit(benchmark::kMillisecond);

// The growth with the tiles: 8,192, 32,768 and 65,536 of them.
void BM_ClusteringNoise(benchmark::State& state) {
    cluster(state, noise_3bit(static_cast<std::uint32_t>(state.range(0)),
                              static_cast<std::uint32_t>(state.range(1))));
}
BENCHMARK(BM_ClusteringNoise)
    ->Args({1024, 512})
    ->Args({2048, 1024})
    ->Args({2048, 2048})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
