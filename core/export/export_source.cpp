/*
 * Decodes the page's image bytes for the exports, putting a fixed prefix before any codec message,
 * and counts set flags such as empty tiles.
 */
#include "export/export_source.hpp"

#include <algorithm>

#include "engine/image_io.hpp"

namespace tess {

std::expected<Picture, std::string> decode_export_picture(
    std::span<const std::uint8_t> image_data) {
    auto picture = decode_image_buffer(image_data);
    if (!picture) return std::unexpected("Failed to decode image: " + picture.error());
    return picture;
}

std::uint64_t count_true(const std::vector<bool>& flags) {
    return static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), true));
}

}  // namespace tess
