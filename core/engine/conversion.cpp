// run_conversion: decode, fit to the output size, tone curve, 3-bit copy for the
// clustering, rendering of the curve-applied picture with the tile palettes
// (under the dither mask where one is used), PNG preview, unique tile patterns.
//
// Decoding and resizing are one pass: the decoder's rows go straight into the
// resampler, so a large photo never exists at full size in memory, and the
// "Redimensionnement..." event follows both. The target size is checked once
// the picture's header has been read, so that a file that cannot be opened or
// identified is reported as such whatever the size asked for; a refused size is
// reported after the first event only, before any picture of that size exists.
#include "engine/conversion.hpp"

#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/base64.hpp"
#include "engine/color_text.hpp"
#include "engine/compositing.hpp"
#include "engine/dithering.hpp"
#include "engine/image_io.hpp"
#include "engine/resample.hpp"
#include "engine/tile_dedup.hpp"
#include "engine/working_picture.hpp"

namespace tess {
namespace {

// The page sends at most 1024 x 512; these keep each of the few W x H pictures of
// a conversion to 64 MiB.
constexpr std::uint32_t MAX_TARGET_SIDE = 16384;
constexpr std::uint64_t MAX_TARGET_PIXELS = std::uint64_t{1} << 24;

void send(const ProgressSink& progress, std::uint8_t percent, const char* stage) {
    if (!progress) return;
    try {
        progress(ProgressEvent{percent, stage});
    } catch (...) {
        // A lost progress event changes nothing about the conversion.
    }
}

std::optional<std::string> target_size_error(std::uint32_t w, std::uint32_t h) {
    if (w <= MAX_TARGET_SIDE && h <= MAX_TARGET_SIDE && std::uint64_t{w} * h <= MAX_TARGET_PIXELS) {
        return std::nullopt;
    }
    return "Target size " + std::to_string(w) + " x " + std::to_string(h) +
           " is too large: at most " + std::to_string(MAX_TARGET_SIDE) + " pixels a side and " +
           std::to_string(MAX_TARGET_PIXELS) + " pixels in all";
}

// The resampler's buffers and weight tables grow with the source's sides, not
// with its pixel count: a row of 134 million pixels costs gigabytes and
// minutes where the same pixels as a square cost tens of megabytes. The
// largest side a JPEG or GIF can have at all keeps them to a few megabytes.
constexpr std::uint32_t MAX_SOURCE_SIDE = 65535;

std::optional<std::string> source_shape_error(std::uint32_t w, std::uint32_t h) {
    if (w <= MAX_SOURCE_SIDE && h <= MAX_SOURCE_SIDE) return std::nullopt;
    return "Picture too large: " + std::to_string(w) + " x " + std::to_string(h) +
           " pixels (at most " + std::to_string(MAX_SOURCE_SIDE) + " pixels a side)";
}

// Decodes the picture straight into the resampler, to W x H or to its fitted
// box: the full-size picture is never held. A photo stored turned is fitted by
// its upright size and resampled as stored into the box turned back, and only
// the small result is turned upright.
std::expected<Picture, std::string> scaled_source(const ConversionSettings& s, FitBox& box) {
    const ResampleFilter filter = resample_filter_from_text(s.resize_method);
    RowResampler resampler;
    Orientation orientation = Orientation::normal;
    const auto header = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
        if (auto error = target_size_error(s.target_width, s.target_height)) return error;
        if (auto error = source_shape_error(w, h)) return error;
        const bool swap = swaps_sides(orientation);
        box = s.keep_ratio ? fit_box(swap ? h : w, swap ? w : h, s.target_width, s.target_height)
                           : FitBox{0, 0, s.target_width, s.target_height};
        resampler = swap ? start_row_resample(w, h, box.height, box.width, filter)
                         : start_row_resample(w, h, box.width, box.height, filter);
        return std::nullopt;
    };
    const PixelRowSink rows = [&](const std::uint8_t* data, std::uint32_t count, std::size_t stride,
                                  std::uint32_t bands) {
        feed_rows(resampler, data, count, stride, bands);
    };
    auto decoded = decode_image_file_pixel_rows(s.input_path, header, rows, &orientation);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return upright(finish_row_resample(resampler), orientation);
}

// A thread still reading this function's pictures ends before they do.
struct JoinOnExit {
    std::thread& thread;
    explicit JoinOnExit(std::thread& t) : thread(t) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (thread.joinable()) thread.join();
    }
};

Picture render(const Picture& working, const PaletteBuildResult& palettes,
               const ConversionSettings& s) {
    if (s.use_dither_mask && !s.dither_mask.empty() && s.dither_mode != "none") {
        const Picture dithered = apply_tile_palettes_with_dither(working, palettes, s.dither_mode);
        const Picture plain = apply_tile_palettes_with_dither(working, palettes, "none");
        const auto mask = resize_mask(s.dither_mask, s.mask_width, s.mask_height, s.target_width,
                                      s.target_height, s.keep_ratio);
        return combine_with_mask(dithered, plain, mask);
    }
    return apply_tile_palettes_with_dither(working, palettes, s.dither_mode);
}

std::expected<ConversionResult, std::string> convert(const ProgressSink& progress,
                                                     const ConversionSettings& s) {
    send(progress, 5, "Chargement de l'image...");
    FitBox box;
    auto scaled = scaled_source(s, box);
    if (!scaled) return std::unexpected(std::move(scaled.error()));

    send(progress, 15, "Redimensionnement...");
    const Rgba fill = parse_hex_color(s.background_color).value_or(Rgba{0, 0, 0, 255});
    Picture working = s.keep_ratio ? composite_over_fill(*scaled, s.target_width, s.target_height,
                                                         box.x, box.y, fill)
                                   : std::move(*scaled);

    send(progress, 25, "Application de la courbe...");
    apply_curve(working, s.curve_lut);

    send(progress, 35, "Quantification RGB333...");
    PaletteBuildResult palettes;
    {
        const Picture reduced = three_bit_copy(working, fill);
        send(progress, 50, "Construction des palettes...");
        palettes = build_palettes_for_tiles(reduced, s.palette_count, s.background_color,
                                            s.palette_group_constraints, s.seed);
    }

    send(progress, 70, "Application des palettes...");
    const Picture output = render(working, palettes, s);

    send(progress, 90, "Encodage PNG...");
    // The preview is encoded while the tile patterns are deduplicated: both only
    // read the output picture.
    std::expected<std::vector<std::uint8_t>, std::string> png;
    std::exception_ptr png_failure;
    const auto encode = [&]() noexcept {
        try {
            png = encode_png(output);
        } catch (...) {
            png_failure = std::current_exception();
        }
    };
    std::thread encoder;
    try {
        encoder = std::thread(encode);
    } catch (const std::system_error&) {
        encode();  // no thread to spare
    }
    const JoinOnExit joined{encoder};
    const std::size_t tiles = output.tile_count();
    TileDedup dedup = deduplicate_tiles(output, palettes.palettes16, palettes.tile_palette_map,
                                        palettes.empty_tiles);
    if (encoder.joinable()) encoder.join();
    if (png_failure) std::rethrow_exception(png_failure);
    if (!png) return std::unexpected(std::move(png.error()));

    send(progress, 100, "Terminé!");
    ConversionResult result;
    result.preview_base64 = base64_encode(*png);
    result.palettes = std::move(palettes.palettes16);
    result.tile_palette_map = std::move(palettes.tile_palette_map);
    result.empty_tiles = std::move(palettes.empty_tiles);
    result.tile_count = tiles;
    result.unique_tile_count = dedup.unique.size();
    result.tile_to_unique = std::move(dedup.tile_to_unique);
    return result;
}

}  // namespace

std::expected<ConversionResult, std::string> run_conversion(const ProgressSink& progress,
                                                            ConversionSettings settings) {
    try {
        return convert(progress, settings);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("Not enough memory to convert this picture"));
    }
}

}  // namespace tess
