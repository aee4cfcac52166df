// Rendering the working picture with the tile palettes: every pixel of a
// non-empty tile takes the nearest colour of its tile's palette, undithered,
// with Floyd-Steinberg diffusion kept inside the tile, or with an 8x8 Bayer
// offset. The dither mask picks, per output pixel, the dithered or the plain
// rendering. Colour arithmetic is 32-bit float; values become 8-bit by
// truncation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/palette_clustering.hpp"
#include "engine/picture.hpp"

namespace tess {

enum class DitherMode { none, floyd, ordered };

// "floyd" and "ordered", exactly; every other text is no dithering.
DitherMode dither_mode_from_text(std::string_view text);

// M[row][column], values 0..63.
using BayerMatrix = std::array<std::array<std::uint8_t, 8>, 8>;
const BayerMatrix& bayer_matrix();

// A new picture of the same size. Pixels of empty tiles and of the partial tile
// column and row at the edges keep their values and alpha.
Picture apply_tile_palettes_with_dither(const Picture& picture, const PaletteBuildResult& palettes,
                                        std::string_view dither_mode);

// One value per output pixel (width * height), 255 where the mask does not reach.
std::vector<std::uint8_t> resize_mask(const std::vector<std::uint8_t>& mask,
                                      std::uint32_t mask_width, std::uint32_t mask_height,
                                      std::uint32_t width, std::uint32_t height, bool keep_ratio);

// Each pixel from `dithered` where the scaled mask is below 128, else from `plain`.
Picture combine_with_mask(const Picture& dithered, const Picture& plain,
                          const std::vector<std::uint8_t>& scaled_mask);

}  // namespace tess
