// The resampler splits the rows of each strip it is fed over up to eight
// threads, as many as the strip's work is worth; the split must not show in the
// result.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "../common/process_status.hpp"
#include "engine/resample.hpp"

namespace tess {
namespace {

TEST(ResampleThreads, EveryThreadSplitGivesTheSameBytes) {
    // 16384 x 128 to 4096 x 512: a quarter across (Lanczos3 about 24 taps,
    // Catmull-Rom 16) and four times down. A strip of one source row is worked on
    // one thread in both passes; on a machine with enough cores strips of 48, 80
    // and 128 rows take about 2, 3 and 6 threads across and as many down (fewer
    // for Catmull-Rom), each with its own boundaries.
    constexpr std::uint32_t w = 16384, h = 128, tw = 4096, th = 512;
    Picture source(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = source.pixel(x, y);
            px[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
            px[1] = static_cast<std::uint8_t>((x / 5) ^ (y * 11));
            px[2] = static_cast<std::uint8_t>(x * y);
            px[3] = static_cast<std::uint8_t>(255 - (x + y) % 97);
        }
    const auto fed_in_strips = [&](std::uint32_t strip, ResampleFilter f) {
        RowResampler r = start_row_resample(w, h, tw, th, f);
        for (std::uint32_t y = 0; y < h; y += strip)
            feed_rows(r, source.pixel(0, y), std::min(strip, h - y), std::size_t{w} * 4);
        return finish_row_resample(r);
    };
    for (const ResampleFilter f : {ResampleFilter::lanczos3, ResampleFilter::catmull_rom}) {
        const Picture one_thread = fed_in_strips(1, f);
        for (const std::uint32_t strip : {48u, 80u, 128u}) {
            const Picture split = fed_in_strips(strip, f);
            ASSERT_EQ(split.width, tw);
            ASSERT_EQ(split.height, th);
            ASSERT_TRUE(split.rgba == one_thread.rgba)
                << "strips of " << strip << " rows, filter " << static_cast<int>(f);
        }
        EXPECT_TRUE(resample(source, tw, th, f).rgba == one_thread.rgba);
    }
}

// Enough work per row for a thread each.
constexpr std::size_t HEAVY_ROW = std::size_t{1} << 21;

TEST(ResampleThreads, AFailingRangeIsThrownToTheCallerOnceEveryThreadHasEnded) {
    if (usable_cores() < 2) GTEST_SKIP() << "one core: no worker to fail";
    constexpr std::uint32_t rows = 64;
    const std::uint32_t threads = std::min(8u, usable_cores());
    const std::uint32_t chunk = (rows + threads - 1) / threads;
    // Which ranges fail: the calling thread's own, the workers', all of them.
    for (const auto fails :
         {+[](std::uint32_t begin) { return begin == 0; },
          +[](std::uint32_t begin) { return begin != 0; }, +[](std::uint32_t) { return true; }}) {
        std::vector<std::atomic<int>> done(rows);
        EXPECT_THROW(for_row_ranges(rows, HEAVY_ROW,
                                    [&](std::uint32_t b, std::uint32_t e) {
                                        if (fails(b)) throw std::bad_alloc();
                                        // Still running when another range fails.
                                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                        for (std::uint32_t y = b; y < e; ++y) ++done[y];
                                    }),
                     std::bad_alloc);
        // Every range that did not fail has ended by then.
        for (std::uint32_t y = 0; y < rows; ++y)
            EXPECT_EQ(done[y], fails(y / chunk * chunk) ? 0 : 1) << "row " << y;
    }
}

std::uint64_t address_space_bytes() {
    return testing_support::status_kib("VmSize") * 1024;
}

TEST(ResampleThreads, RangesOfThreadsThatCannotStartRunOnTheCallingThread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the whole address space";
#endif
    if (usable_cores() < 4) GTEST_SKIP() << "needs threads that fail";
    // Stacks larger than any this process has cached, and room for two: the
    // first workers start, the later ones fail, as they would under a limit.
    constexpr std::size_t STACK = std::size_t{48} << 20;
    pthread_attr_t saved, large;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&large);
    pthread_attr_setstacksize(&large, STACK);
    ASSERT_EQ(pthread_setattr_default_np(&large), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = address_space_bytes() + STACK * 5 / 2;

    constexpr std::uint32_t rows = 64;
    std::vector<std::atomic<int>> done(rows);
    std::vector<std::thread::id> by(rows);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    for_row_ranges(rows, HEAVY_ROW, [&](std::uint32_t b, std::uint32_t e) {
        for (std::uint32_t y = b; y < e; ++y) {
            ++done[y];
            by[y] = std::this_thread::get_id();
        }
    });
    setrlimit(RLIMIT_AS, &old);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&large);
    pthread_attr_destroy(&saved);

    for (std::uint32_t y = 0; y < rows; ++y) EXPECT_EQ(done[y], 1) << "row " << y;
    const auto here = std::this_thread::get_id();
    const auto on_caller = std::count(by.begin(), by.end(), here);
    EXPECT_GT(std::set<std::thread::id>(by.begin(), by.end()).size(), 1u) << "no worker started";
    const std::uint32_t threads = std::min(8u, usable_cores());
    EXPECT_GT(on_caller, (rows + threads - 1) / threads) << "every worker started";
}

}  // namespace
}  // namespace tess
