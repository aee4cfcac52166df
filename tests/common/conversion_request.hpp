// run_conversion's arguments: all fifteen keys, everything but the picture and its
// size at the page's defaults, as the request's JSON and as the engine's record.
// Tests change the keys they are about.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/conversion.hpp"

namespace tess::testing_support {

inline ConversionSettings conversion_settings(const std::string& input, std::uint32_t w,
                                              std::uint32_t h) {
    ConversionSettings s;
    s.input_path = input;
    s.resize_method = "lanczos";
    s.palette_count = 16;
    s.dither_mode = "none";
    s.background_color = "#000000";
    s.target_width = w;
    s.target_height = h;
    s.seed = 1;
    return s;
}

inline nlohmann::json conversion_request(const std::string& input, std::uint32_t w,
                                         std::uint32_t h) {
    return nlohmann::json{{"inputPath", input},
                          {"resizeMethod", "lanczos"},
                          {"paletteCount", 16},
                          {"ditherMode", "none"},
                          {"backgroundColor", "#000000"},
                          {"keepRatio", false},
                          {"curveLut", nlohmann::json::array()},
                          {"targetWidth", w},
                          {"targetHeight", h},
                          {"useDitherMask", false},
                          {"ditherMask", nlohmann::json::array()},
                          {"maskWidth", 0},
                          {"maskHeight", 0},
                          {"paletteGroupConstraints", nlohmann::json::array()},
                          {"seed", 1}};
}

}  // namespace tess::testing_support
