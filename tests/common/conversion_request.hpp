// run_conversion's arguments: all fifteen keys, everything but the picture and its
// size at the page's defaults. Tests change the keys they are about.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tess::testing_support {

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
