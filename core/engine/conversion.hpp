// The conversion command: a picture file and the fifteen settings give the
// ConversionResult, with eight progress events on the way.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "engine/palette_clustering.hpp"

namespace tess {

// One report to a ProgressSink: the percentage fits in 8 bits, and the stage is free text.
struct ProgressEvent {
    std::uint8_t percent = 0;
    std::string stage;
};

using ProgressSink = std::function<void(const ProgressEvent&)>;

// Defaults: 16 palettes, a target of 0 by 0, no dither mask and seed 0; every text and list starts
// empty.
struct ConversionSettings {
    std::string input_path;
    std::string resize_method;
    std::uint8_t palette_count = 16;
    std::string dither_mode;
    std::string background_color;
    bool keep_ratio = false;
    std::vector<std::uint8_t> curve_lut;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    bool use_dither_mask = false;
    std::vector<std::uint8_t> dither_mask;
    std::uint32_t mask_width = 0;
    std::uint32_t mask_height = 0;
    std::vector<std::int32_t> palette_group_constraints;
    std::uint64_t seed = 0;
};

struct ConversionResult {
    std::string preview_base64;
    std::vector<Palette> palettes;
    std::vector<std::uint64_t> tile_palette_map;
    std::vector<bool> empty_tiles;
    std::uint64_t tile_count = 0;
    std::uint64_t unique_tile_count = 0;
    std::vector<std::uint64_t> tile_to_unique;
};

// Gives either the result or an error text. The sink is taken by reference, so it must outlive the
// call. The settings arrive by value, so the callee works on its own copy and the caller's object
// is left as it was.
std::expected<ConversionResult, std::string> run_conversion(const ProgressSink& progress,
                                                            ConversionSettings settings);

}  // namespace tess
