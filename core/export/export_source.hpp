// What the binary and assembler exports work from: the page's copy of the last
// conversion (its PNG preview's bytes, palettes, tile palette map and empty-tile
// flags) with the VRAM base and the BAT placement. The picture is decoded again
// from the PNG; nothing comes from native state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/picture.hpp"
#include "export/bat_words.hpp"

namespace tess {

using PaletteList = std::vector<std::vector<std::string>>;

struct ExportSource {
    std::vector<std::uint8_t> image_data;
    PaletteList palettes;
    std::vector<std::uint64_t> tile_palette_map;
    std::vector<bool> empty_tiles;
    std::uint32_t vram_base_address = 0;
    BatLayout bat;
};

// The picture of `image_data` as 8-bit RGBA, or "Failed to decode image: " and
// the codec's message.
std::expected<Picture, std::string> decode_export_picture(std::span<const std::uint8_t> image_data);

std::uint64_t count_true(const std::vector<bool>& flags);

}  // namespace tess
