// Decoding picture files and buffers to 8-bit sRGB RGBA, and the lossless PNG
// preview, through libvips. The decoder is chosen by the file name's extension
// so that content that does not match it is refused; BMP goes through the
// ImageMagick loader with a "bmp:" prefix, which makes it accept BMP content only.
// Errors are the library's own messages, trimmed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/picture.hpp"

namespace tess {

// Larger decoded pictures are refused before their pixels are read: 1 GiB of RGBA.
inline constexpr std::uint64_t MAX_DECODED_PIXELS = std::uint64_t{1} << 28;

// .png, .jpg, .jpeg, .webp, .gif, .bmp in any letter case.
std::expected<Picture, std::string> decode_image_file(const std::string& path);

// PNG, JPEG, WebP or GIF bytes, told apart by their content.
std::expected<Picture, std::string> decode_image_buffer(std::span<const std::uint8_t> bytes);

// 8-bit RGBA PNG, fast compression.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture);

}  // namespace tess
