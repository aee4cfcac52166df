// One 8x8 tile of a picture as the console's 32-byte planar pattern: byte 2r holds
// bit 0 of row r's colour indices, 2r+1 bit 1, 16+2r bit 2, 17+2r bit 3; the
// leftmost pixel is bit 7.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/picture.hpp"

namespace tess {

using TilePattern = std::array<std::uint8_t, 32>;

// Set by every encode; the call that finds it false prints the one-tile
// diagnostic. The binary export clears it so each export prints once.
extern std::atomic<bool> DEBUG_TILE_LOGGED;

// The tile must lie wholly inside the picture.
TilePattern encode_tile_planar(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                               const std::vector<std::string>& palette);

// "[a, b, c]" of the first `count` bytes, as the diagnostics write them.
std::string byte_list(const std::uint8_t* bytes, std::size_t count);

}  // namespace tess
