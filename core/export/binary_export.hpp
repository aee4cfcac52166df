// export_binaries: the console's tile patterns, BAT and palettes as byte lists,
// each in the byte order its own switch picks, with counts and a short diagnostic
// text. Writes no file; the page hands the lists to save_binaries_to_disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/picture.hpp"
#include "export/export_source.hpp"

namespace tess {

struct BinaryExportArgs {
    ExportSource source;
    bool bat_big_endian = false;
    bool pal_big_endian = false;
    bool tiles_big_endian = false;
};

struct BinaryExportResult {
    std::vector<std::uint8_t> bat;
    std::vector<std::uint8_t> tiles;
    std::vector<std::uint8_t> palettes;
    std::uint64_t tile_count = 0;
    std::uint64_t unique_tile_count = 0;
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    std::uint32_t bat_width = 0;
    std::uint32_t bat_height = 0;
    std::uint64_t palette_count = 0;
    std::uint64_t empty_tile_count = 0;
    std::string debug_info;
};

std::expected<BinaryExportResult, std::string> export_binaries(BinaryExportArgs args);

// The export of an already decoded picture; args.source.image_data is not read.
// Clears DEBUG_TILE_LOGGED first, as a binary export does after its decode.
std::expected<BinaryExportResult, std::string> export_binaries_of_picture(
    const Picture& picture, const BinaryExportArgs& args);

// "BAT too large: " for a BAT beyond MAX_BAT_CELLS cells, a side of 0 counting
// as 1, else nothing.
std::optional<std::string> bat_size_error(const BatLayout& bat);

}  // namespace tess
