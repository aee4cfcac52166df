// export_plain_text: the same patterns and words as the binary export, written as
// assembler source under the labels "BAT:", "TILES:" and "PALETTES:". Line feeds
// only; prints nothing and leaves the encoder's diagnostic flag alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/picture.hpp"
#include "export/export_source.hpp"

namespace tess {

struct PlainTextExportResult {
    std::string plain_text;
    std::uint64_t tile_count = 0;
    std::uint64_t unique_tile_count = 0;
    std::uint64_t bat_size = 0;  // bytes
};

std::expected<PlainTextExportResult, std::string> export_plain_text(ExportSource args);

// The export of an already decoded picture; args.image_data is not read.
std::expected<PlainTextExportResult, std::string> export_plain_text_of_picture(
    const Picture& picture, const ExportSource& args);

}  // namespace tess
