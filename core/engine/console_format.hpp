// The console's figures, named once for the engine and the exports alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tess {

inline constexpr std::uint32_t TILE_SIDE = 8;                      // pixels a tile is wide and high
inline constexpr std::size_t TILE_PIXELS = TILE_SIDE * TILE_SIDE;  // 64
inline constexpr std::size_t PALETTE_COUNT = 16;                   // palettes the console holds
inline constexpr std::size_t PALETTE_SIZE = 16;                    // colours in one palette
inline constexpr std::size_t PATTERN_BYTES = 32;                   // one tile, four bitplanes
inline constexpr std::size_t PALETTE_WORD_BYTES = 2;               // one 9-bit colour
inline constexpr std::size_t BAT_WORD_BYTES = 2;                   // one BAT cell
inline constexpr std::size_t BYTES_PER_PALETTE = PALETTE_SIZE * PALETTE_WORD_BYTES;  // 32
inline constexpr std::size_t PALETTE_BYTES = PALETTE_COUNT * BYTES_PER_PALETTE;      // 512
// Pattern k is loaded at VRAM word address base + 16 k.
inline constexpr std::size_t VRAM_WORDS_PER_PATTERN = PATTERN_BYTES / 2;
inline constexpr std::uint64_t VRAM_BYTES = 65536;  // the video memory, 64 KiB

}  // namespace tess
