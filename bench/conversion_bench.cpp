// The conversion of a 4000x3000 photo-like JPEG to 1024x512 (fitted, Lanczos3, 16
// palettes, Floyd-Steinberg) beside a plain decode of the same file, each of its
// stages alone, and a 256x256 PNG at its own size. After the timings, a child
// process runs the JPEG conversion once and reports its peak resident memory
// against the decoded picture's RGBA size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench/photo_like.hpp"
#include "engine/base64.hpp"
#include "engine/compositing.hpp"
#include "engine/conversion.hpp"
#include "engine/dithering.hpp"
#include "engine/image_io.hpp"
#include "engine/resample.hpp"
#include "engine/tile_dedup.hpp"
#include "engine/working_picture.hpp"
#include "shell/commands.hpp"
#include "tests/common/process_status.hpp"

// Declared here because posix_spawn in report_peak_memory needs it to hand this process's own
// environment to the child it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The source photo's size. report_peak_memory also uses it for the decoded RGBA size: 4000 * 3000
// * 4 = 48,000,000 bytes, about 45.8 MiB.
constexpr std::uint32_t PHOTO_W = 4000, PHOTO_H = 3000;
// The box that photo_settings asks the conversion for and that fit fills by hand for the stage
// benchmarks.
constexpr std::uint32_t OUT_W = 1024, OUT_H = 512;

// Wraps the picture's RGBA bytes as a four-band image and keeps bands 0 to 2 to drop the alpha. It
// then writes the file in the format its extension names, at quality 90. A failure at any step
// prints the library's error text and ends the process, so no benchmark runs on a missing file.
void save(const tess::Picture& pic, const fs::path& path) {
    VipsImage* raw =
        vips_image_new_from_memory(pic.rgba.data(), pic.rgba.size(), static_cast<int>(pic.width),
                                   static_cast<int>(pic.height), 4, VIPS_FORMAT_UCHAR);
    VipsImage* rgb = nullptr;
    if (!raw || vips_extract_band(raw, &rgb, 0, "n", 3, nullptr) != 0 ||
        vips_image_write_to_file(rgb, path.c_str(), "Q", 90, nullptr) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), vips_error_buffer());
        std::exit(1);
    }
    // The extracted image is released before the one it was taken from.
    g_object_unref(rgb);
    g_object_unref(raw);
}

struct Files {
    fs::path dir, jpeg, png;
};

// The files are made on the first call only and reused by every benchmark, the stage cache and the
// peak-memory child's arguments. The directory name carries the process id so two runs do not
// write over each other. main removes the directory at the end.
const Files& files() {
    static const Files f = [] {
        Files out;
        out.dir = fs::temp_directory_path() / ("tessaline-bench-" + std::to_string(getpid()));
        fs::create_directories(out.dir);
        out.jpeg = out.dir / "photo.jpg";
        out.png = out.dir / "small.png";
        // It must run before the first save, because save calls the image library directly.
        tess::decode_image_buffer({});  // starts the image library
        save(bench::photo_like(PHOTO_W, PHOTO_H), out.jpeg);
        tess::Picture small = bench::photo_like(256, 256);
        save(small, out.png);
        return out;
    }();
    return f;
}

// The reference request: Lanczos resize into the 1024x512 box keeping the ratio, 16 palettes,
// Floyd-Steinberg, black background and a fixed seed. The benchmarks and the peak-memory child
// change single fields of it.
tess::ConversionSettings photo_settings(const std::string& path) {
    tess::ConversionSettings s;
    s.input_path = path;
    s.resize_method = "lanczos";
    s.palette_count = 16;
    s.dither_mode = "floyd";
    s.background_color = "#000000";
    s.keep_ratio = true;
    s.target_width = OUT_W;
    s.target_height = OUT_H;
    s.seed = 1;
    return s;
}

// The clustering's one line per call stays out of the report.
struct QuietStderr {
    // A member initializer runs before the constructor body, so this copy of the real standard
    // error is taken before it is pointed at /dev/null. The destructor uses it to put standard
    // error back.
    int saved = dup(STDERR_FILENO);
    QuietStderr() {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    // The saved descriptor is put back and then closed, so the redirection ends with the object's
    // scope.
    ~QuietStderr() {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};

// Every intermediate of the photo conversion, made once for the stage benchmarks.
struct Stages {
    // Each field is the output of one stage and the input of the next: decoded source, fitted
    // working picture, 3-bit copy, palettes, dithered output and its PNG. result is a full
    // conversion kept for the JSON reply benchmark.
    tess::Picture source, working, reduced, output;
    tess::PaletteBuildResult palettes;
    std::vector<std::uint8_t> png;
    tess::ConversionResult result;
};

// fit_box gives the scaled size and its offset inside OUT_W x OUT_H. The source is resampled to
// that size and then placed at that offset on an opaque black canvas of the full box. It takes the
// source by value so a caller can move a copy in without the resample copying it again.
tess::Picture fit(tess::Picture source) {
    const tess::FitBox box = tess::fit_box(source.width, source.height, OUT_W, OUT_H);
    const tess::Picture scaled =
        tess::resample(std::move(source), box.width, box.height, tess::ResampleFilter::lanczos3);
    return tess::composite_over_fill(scaled, OUT_W, OUT_H, box.x, box.y, {0, 0, 0, 255});
}

// Built once, on the first stage benchmark that asks, by running each stage on the previous one's
// output. Each optional result is dereferenced without a check, so a failing stage here stops the
// program instead of being skipped.
const Stages& stages() {
    static const Stages s = [] {
        // Covers both clustering calls below, the stage call and the one inside run_conversion.
        QuietStderr quiet;
        Stages out;
        out.source = *tess::decode_image_file(files().jpeg.string());
        out.working = fit(out.source);
        out.reduced = tess::three_bit_copy(out.working, {0, 0, 0, 255});
        out.palettes = tess::build_palettes_for_tiles(out.reduced, 16, "#000000", {}, 1);
        out.output = tess::apply_tile_palettes_with_dither(out.working, out.palettes, "floyd");
        out.png = *tess::encode_png(out.output);
        out.result = *tess::run_conversion({}, photo_settings(files().jpeg.string()));
        return out;
    }();
    return s;
}

// The image library's own sequential decode into one memory buffer: the baseline for the full
// conversion timed next.
void BM_PlainVipsDecodeJpeg(benchmark::State& state) {
    const std::string path = files().jpeg.string();
    for (auto _ : state) {
        VipsImage* image =
            vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        std::size_t size = 0;
        void* pixels = vips_image_write_to_memory(image, &size);
        benchmark::DoNotOptimize(pixels);
        g_free(pixels);
        g_object_unref(image);
    }
}

// The whole conversion, decode to result, with the request rebuilt on each iteration.
void BM_ConversionJpeg4000x3000(benchmark::State& state) {
    QuietStderr quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(tess::run_conversion({}, photo_settings(files().jpeg.string())));
}

// The 256x256 PNG asked for at its own size, without ratio fitting or dithering, so its time is
// mostly fixed per-call cost rather than pixel work.
void BM_ConversionPng256(benchmark::State& state) {
    tess::ConversionSettings s = photo_settings(files().png.string());
    s.keep_ratio = false;
    s.dither_mode = "none";
    s.target_width = s.target_height = 256;
    QuietStderr quiet;
    for (auto _ : state) benchmark::DoNotOptimize(tess::run_conversion({}, s));
}

// Decoding alone: the rows are read as they come, into no picture of their own,
// so that the first touch of a fresh 48 MB buffer is not what is measured.
void BM_StageDecode(benchmark::State& state) {
    const std::string path = files().jpeg.string();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        const auto decoded = tess::decode_image_file_rows(
            path, {}, [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
                // Summing one byte per row keeps the callback from being optimized away without
                // touching the rest of the row.
                for (std::uint32_t i = 0; i < count; ++i) sum += rows[i * stride];
            });
        // A failed decode marks the benchmark as errored instead of reporting the time of a
        // failure.
        if (!decoded) state.SkipWithError(decoded.error().c_str());
        benchmark::DoNotOptimize(sum);
    }
}

void BM_StageResampleAndFit(benchmark::State& state) {
    const tess::Picture& source = stages().source;
    for (auto _ : state) {
        // The 48 MB source copy is made outside the timing, so only the resample and the composite
        // are measured. fit then consumes the copy.
        state.PauseTiming();
        tess::Picture copy = source;
        state.ResumeTiming();
        benchmark::DoNotOptimize(fit(std::move(copy)));
    }
}

void BM_StageCurveAnd3BitCopy(benchmark::State& state) {
    const Stages& s = stages();
    std::vector<std::uint8_t> lut(256);
    // An inverting curve, 255 - v, for example 0 to 255 and 200 to 55, so every channel value is
    // rewritten. The copy of the working picture on the next lines stays inside the timing.
    for (int v = 0; v < 256; ++v) lut[v] = static_cast<std::uint8_t>(255 - v);
    for (auto _ : state) {
        tess::Picture working = s.working;
        tess::apply_curve(working, lut);
        benchmark::DoNotOptimize(tess::three_bit_copy(working, {0, 0, 0, 255}));
    }
}

void BM_StageClustering(benchmark::State& state) {
    const Stages& s = stages();
    QuietStderr quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tess::build_palettes_for_tiles(s.reduced, 16, "#000000", {}, 1));
    }
}

void BM_StageRenderingFloyd(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tess::apply_tile_palettes_with_dither(s.working, s.palettes, "floyd"));
    }
}

void BM_StagePngEncode(benchmark::State& state) {
    const Stages& s = stages();
    // Encodes the dithered output that the stage cache already holds.
    for (auto _ : state) benchmark::DoNotOptimize(tess::encode_png(s.output));
}

void BM_StageDedup(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) {
        // Takes the palettes, the tile-to-palette map and the empty-tile flags from the same
        // clustering result that produced the output.
        benchmark::DoNotOptimize(tess::deduplicate_tiles(
            s.output, s.palettes.palettes16, s.palettes.tile_palette_map, s.palettes.empty_tiles));
    }
}

void BM_StageBase64(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) benchmark::DoNotOptimize(tess::base64_encode(s.png));
}

void BM_StageJsonReply(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) {
        // Times both the building of the JSON value from the cached conversion result and its
        // serialization to text.
        benchmark::DoNotOptimize(tess::to_json_text(tess::conversion_result_json(s.result)));
    }
}

// Each benchmark is timed by the wall clock rather than by this thread's processor time, so work
// the libraries do on other threads counts too.
BENCHMARK(BM_PlainVipsDecodeJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConversionJpeg4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConversionPng256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageResampleAndFit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageCurveAnd3BitCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageClustering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageRenderingFloyd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StagePngEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageDedup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageBase64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageJsonReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident high-water mark of this process image. Not getrusage: its
// maximum survives exec, so a spawned child would report its parent's.
long max_rss_kib() {
    // Reads the VmHWM entry, this process's resident peak in KiB.
    return static_cast<long>(tess::testing_support::status_kib("VmHWM"));
}

// In the child: start the libraries on a small picture, then convert the photo
// once; prints the resident peak before and after.
int peak_memory_child(const char* jpeg, const char* png) {
    QuietStderr quiet;
    // The warm-up converts the small PNG into a 64x64 box so that the libraries' one-time start-up
    // memory is counted in the first reading. The gap between the two readings is then the photo
    // conversion's own growth.
    tess::ConversionSettings warm = photo_settings(png);
    warm.target_width = warm.target_height = 64;
    if (!tess::run_conversion({}, warm)) return 1;
    const long before = max_rss_kib();
    if (!tess::run_conversion({}, photo_settings(jpeg))) return 1;
    std::printf("%ld %ld\n", before, max_rss_kib());
    return 0;
}

// Starts this same program as /proc/self/exe with --peak-memory and both file paths. The child's
// standard output goes into a pipe, and the two numbers it prints are read back. Any failure to
// pipe or spawn returns without printing.
void report_peak_memory(const char* self) {
    const std::string jpeg = files().jpeg.string(), png = files().png.string();
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child gives up the read end. The parent closes its write end after the spawn, so the
    // read below sees end of file if the child dies without printing.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--peak-memory"),
                    const_cast<char*>(jpeg.c_str()), const_cast<char*>(png.c_str()), nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) return;
    char text[128] = {};
    // One read of at most 127 bytes. The zeroed buffer keeps the text terminated for sscanf.
    const ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    int status = 0;
    // Reaps the child once its output has been read.
    waitpid(pid, &status, 0);
    long before = 0, peak = 0;
    // A read of nothing, or a line without two numbers, for example from a child that returned 1,
    // is reported as a failed run.
    if (n <= 0 || std::sscanf(text, "%ld %ld", &before, &peak) != 2) {
        std::printf("peak memory: the child run failed\n");
        return;
    }
    // Worked example: a peak of 153,600 KiB is 150.0 MiB. Against about 45.8 MiB of RGBA, that
    // gives a ratio of about 3.28.
    const double rgba_mib = PHOTO_W * PHOTO_H * 4 / 1048576.0;
    std::printf(
        "peak memory of the 4000x3000 JPEG conversion: %.1f MiB resident (%.1f MiB after start-up);"
        " decoded RGBA %.1f MiB; ratio %.2f (growth over start-up %.2f)\n",
        peak / 1024.0, before / 1024.0, rgba_mib, peak / 1024.0 / rgba_mib,
        (peak - before) / 1024.0 / rgba_mib);
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is checked before benchmark::Initialize, so the flag never reaches the
    // benchmark library's argument parser.
    if (argc == 4 && std::strcmp(argv[1], "--peak-memory") == 0) {
        return peak_memory_child(argv[2], argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Runs after all benchmarks, so the child's memory reading is taken in a separate process and
    // never mixed into the timings.
    report_peak_memory(argv[0]);
    benchmark::Shutdown();
    // If no benchmark or report asked for the files before this point, the call creates them here
    // just so they can be removed.
    fs::remove_all(files().dir);
    return 0;
}
