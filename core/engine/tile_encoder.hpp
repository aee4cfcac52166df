// One 8x8 tile of a picture as the console's 32-byte planar pattern: byte 2r holds
// bit 0 of row r's colour indices, 2r+1 bit 1, 16+2r bit 2, 17+2r bit 3; the
// leftmost pixel is bit 7.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/color_text.hpp"
#include "engine/console_format.hpp"
#include "engine/picture.hpp"

namespace tess {

using TilePattern = std::array<std::uint8_t, PATTERN_BYTES>;

// Set by every encode; the call that finds it false prints the one-tile
// diagnostic. The binary export clears it so each export prints once.
extern std::atomic<bool> DEBUG_TILE_LOGGED;

// The tile must lie wholly inside the picture. Prints the diagnostic when it
// finds DEBUG_TILE_LOGGED false.
TilePattern encode_tile_planar(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                               const std::vector<std::string>& palette);

// The same, with `palette` read already into `parsed`.
TilePattern encode_tile_planar(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                               const std::vector<std::string>& palette,
                               const ParsedPalette& parsed);

// The pattern alone, with the palette read already.
TilePattern planar_pattern(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                           const ParsedPalette& palette);

// The one-tile diagnostic: the palette's first entries, the matches of the
// tile's top-left 2 x 2 pixels and the pattern's first 16 bytes.
std::string tile_diagnostic_text(const Picture& picture, std::uint32_t tx, std::uint32_t ty,
                                 const std::vector<std::string>& palette,
                                 const TilePattern& pattern);

// "[a, b, c]" of the first `count` bytes, as the diagnostics write them.
std::string byte_list(const std::uint8_t* bytes, std::size_t count);

}  // namespace tess
