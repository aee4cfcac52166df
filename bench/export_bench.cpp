// The binary and assembler exports of a 1024x512 conversion through
// dispatch_command, from the argument JSON text to the reply text, beside a
// plain decode of the same PNG preview and the export's parts on their own.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/image_io.hpp"
#include "export/binary_export.hpp"
#include "export/export_folder.hpp"
#include "shell/args_json.hpp"
#include "shell/commands.hpp"

namespace {

namespace fs = std::filesystem;

// Photo-like: a sky gradient over textured hills, with noise.
tess::Picture photo(std::uint32_t w, std::uint32_t h, float noise_level) {
    // The generator is seeded with 7 on each call, so every picture of a given size and noise
    // level is identical. noise_level is the standard deviation added to each channel before
    // clamping to 0..255.
    tess::Picture pic(w, h);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, noise_level);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
            // Pixels above a sine-shaped horizon get a vertical sky gradient. Those below get a
            // diagonal sine texture t in 0..1.
            const bool sky = fy < 0.45f + 0.08f * std::sin(fx * 9.0f);
            const float t = 0.5f + 0.5f * std::sin(fx * 40.0f + fy * 25.0f);
            const float rgb[3] = {sky ? 90 + 120 * fy : 70 + 90 * t,
                                  sky ? 140 + 80 * fy : 110 + 70 * (1 - t),
                                  sky ? 230 - 40 * fy : 40 + 40 * t};
            std::uint8_t* px = pic.pixel(x, y);
            for (int c = 0; c < 3; ++c)
                px[c] = static_cast<std::uint8_t>(
                    std::fmin(std::fmax(rgb[c] + noise(rng), 0.0f), 255.0f));
            px[3] = 255;
        }
    }
    return pic;
}

// A fresh AppHandle is used for each call, and its emit callback drops all events. The returned
// outcome is whatever the completion callback stored before dispatch_command returned, and stays
// default-built if it stored nothing.
tess::CommandOutcome dispatch(std::string_view name, const tess::Json& args) {
    tess::AppHandle app;
    app.emit = [](std::string_view, const std::string&) {};
    tess::CommandOutcome outcome;
    tess::dispatch_command(app, name, args,
                           [&](tess::CommandOutcome o) { outcome = std::move(o); });
    return outcome;
}

struct Fixture {
    std::vector<std::uint8_t> preview;
    std::string binaries_args;  // JSON text, as the page sends it
    std::string plain_text_args;
    tess::BinaryExportArgs inner;

    // Writes the generated picture as a PNG in the temporary directory and converts it through the
    // dispatcher, exactly as the page would. It then removes the file and keeps the preview bytes
    // and two argument texts built from the reply. A failed conversion ends the process.
    Fixture(const char* dither_mode, float noise_level) {
        const fs::path source = fs::temp_directory_path() /
                                ("tess_export_bench_" + std::to_string(::getpid()) + ".png");
        // The encode result is dereferenced without a check.
        const auto png = tess::encode_png(photo(1024, 512, noise_level));
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), png->size());
        const tess::Json conversion_args{{"inputPath", source.string()},
                                         {"resizeMethod", "lanczos"},
                                         {"paletteCount", 16},
                                         {"ditherMode", dither_mode},
                                         {"backgroundColor", "#000000"},
                                         {"keepRatio", true},
                                         {"curveLut", tess::Json::array()},
                                         {"targetWidth", 1024},
                                         {"targetHeight", 512},
                                         {"useDitherMask", false},
                                         {"ditherMask", tess::Json::array()},
                                         {"maskWidth", 0},
                                         {"maskHeight", 0},
                                         {"paletteGroupConstraints", tess::Json::array()},
                                         {"seed", 1}};
        const tess::CommandOutcome converted = dispatch("run_conversion", conversion_args);
        fs::remove(source);
        if (!converted.ok) {
            std::fprintf(stdout, "conversion failed: %s\n", converted.text.c_str());
            std::exit(1);
        }
        const tess::Json result = tess::Json::parse(converted.text);
        gsize size = 0;
        // The reply carries the preview as base64. GLib decodes it into a buffer that is copied
        // into preview and then freed.
        guchar* bytes = g_base64_decode(result["preview_base64"].get<std::string>().c_str(), &size);
        preview.assign(bytes, bytes + size);
        g_free(bytes);

        // The BAT is 128 x 64 entries, which matches 1024x512 pixels in 8x8 tiles.
        tess::Json args{{"imageData", preview},
                        {"palettes", result["palettes"]},
                        {"tilePaletteMap", result["tile_palette_map"]},
                        {"emptyTiles", result["empty_tiles"]},
                        {"vramBaseAddress", 0x4000},
                        {"batWidth", 128},
                        {"batHeight", 64},
                        {"offsetX", 0},
                        {"offsetY", 0}};
        // The plain-text export gets its text before the three byte-order flags are added. Only
        // the binary export's text carries them.
        plain_text_args = args.dump();
        args["batBigEndian"] = false;
        args["palBigEndian"] = false;
        args["tilesBigEndian"] = true;
        binaries_args = args.dump();

        // The same arguments as a typed struct, for the benchmark that calls the export directly
        // without JSON.
        inner.source.palettes = result["palettes"].get<tess::PaletteList>();
        inner.source.tile_palette_map =
            result["tile_palette_map"].get<std::vector<std::uint64_t>>();
        inner.source.empty_tiles = result["empty_tiles"].get<std::vector<bool>>();
        inner.source.vram_base_address = 0x4000;
        inner.source.bat = {128, 64, 0, 0};
        inner.tiles_big_endian = true;
        std::fprintf(
            stdout, "preview %zu bytes, %llu unique tiles, argument text %zu bytes\n",
            preview.size(),
            static_cast<unsigned long long>(result["unique_tile_count"].get<std::uint64_t>()),
            binaries_args.size());
    }
};

// A dithered noisy photo gives every tile a pattern of its own, the worst case
// of the linear pattern search; a clean one without dithering repeats tiles.
const Fixture& fixture(bool dithered = true) {
    // Both fixtures are built together on the first call, whichever one is asked for. main calls
    // this before the benchmarks so the two setup conversions and their printed lines come before
    // any timing.
    static const Fixture floyd("floyd", 10.0f), none("none", 0.0f);
    return dithered ? floyd : none;
}

// The argument text is parsed inside the loop, so each iteration covers parse, dispatch and reply,
// the whole path of a page request. A failed command marks the benchmark as errored. reply_bytes
// records the size of the last reply.
void through_dispatcher(benchmark::State& state, const char* command,
                        const std::string& args_text) {
    std::size_t reply = 0;
    for (auto _ : state) {
        const tess::Json args = tess::parse_json_text(args_text);
        const tess::CommandOutcome out = dispatch(command, args);
        if (!out.ok) state.SkipWithError(out.text.c_str());
        reply = out.text.size();
        benchmark::DoNotOptimize(out.text.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(reply);
}

void BM_ExportBinariesJson(benchmark::State& state) {
    through_dispatcher(state, "export_binaries", fixture().binaries_args);
}
void BM_ExportPlainTextJson(benchmark::State& state) {
    through_dispatcher(state, "export_plain_text", fixture().plain_text_args);
}
void BM_ExportBinariesJsonUndithered(benchmark::State& state) {
    through_dispatcher(state, "export_binaries", fixture(false).binaries_args);
}
void BM_DecodePreviewPngUndithered(benchmark::State& state) {
    for (auto _ : state) {
        // The preview is dereferenced without a check.
        auto picture = tess::decode_image_buffer(fixture(false).preview);
        benchmark::DoNotOptimize(picture->rgba.data());
    }
}

void BM_DecodePreviewPng(benchmark::State& state) {
    for (auto _ : state) {
        auto picture = tess::decode_image_buffer(fixture().preview);
        benchmark::DoNotOptimize(picture->rgba.data());
    }
}

// The parts: parsing the argument text, and the export of a decoded picture.
void BM_ParseArgsJson(benchmark::State& state) {
    for (auto _ : state) {
        // Parses the binary export's text, the larger of the two because of its byte-order flags.
        const tess::Json args = tess::parse_json_text(fixture().binaries_args);
        benchmark::DoNotOptimize(&args);
    }
}
// Everything after the parse: argument decoding, PNG decode, export, reply text.
void BM_ExportBinariesParsedArgs(benchmark::State& state) {
    // Parsed once outside the loop, so the difference from BM_ExportBinariesJson is the parse's
    // share.
    const tess::Json args = tess::parse_json_text(fixture().binaries_args);
    for (auto _ : state) {
        const tess::CommandOutcome out = dispatch("export_binaries", args);
        benchmark::DoNotOptimize(out.text.data());
    }
}
void BM_ExportBinariesOfPicture(benchmark::State& state) {
    // The PNG is decoded once outside the loop. Only the tile, BAT and palette export of the
    // picture is timed.
    const tess::Picture picture = *tess::decode_image_buffer(fixture().preview);
    for (auto _ : state) {
        auto r = tess::export_binaries_of_picture(picture, fixture().inner);
        benchmark::DoNotOptimize(r->tiles.data());
    }
}

// Writing the three files over those of an earlier export, the way a user
// exports again into the same folder.
void BM_SaveBinariesOverEarlierExport(benchmark::State& state) {
    // The export is done once. The loop then only writes its BAT, tiles and palettes.
    const auto exported = tess::export_binaries_of_picture(
        *tess::decode_image_buffer(fixture().preview), fixture().inner);
    const fs::path folder =
        fs::temp_directory_path() / ("tess_save_bench_" + std::to_string(::getpid()));
    // Every iteration writes to the same path. From the second iteration on, the files of the
    // previous one are already there.
    const tess::SaveBinariesArgs args{(folder / "export.bin").string(), exported->bat,
                                      exported->tiles, exported->palettes};
    for (auto _ : state) {
        const auto saved = tess::save_binaries_to_disk(args);
        if (!saved) state.SkipWithError(saved.error().c_str());
    }
    // The folder is removed after the loop, so the first iteration writes into a folder that does
    // not yet exist.
    fs::remove_all(folder);
}

BENCHMARK(BM_DecodePreviewPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBinariesJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportPlainTextJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePreviewPngUndithered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBinariesJsonUndithered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseArgsJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBinariesParsedArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBinariesOfPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBinariesOverEarlierExport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The binary export's diagnostics would fill the terminal; the cost of
    // writing them stays in the figures.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    // Built before Initialize so that the setup conversions run and print before any benchmark
    // starts.
    fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
