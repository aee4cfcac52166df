/*
 * Parses each raw palette once, then hands whole rows of tiles to for_row_ranges, where
 * render_tile maps each non-empty 8x8 tile in place. Diffused error lives only on render_tile's
 * stack, so no tile reads another's pixels or error. Mask handling is separate from the palettes:
 * resize_mask lays the mask over the output size, either stretched or as a centred box of the
 * mask's own ratio, and combine_with_mask then picks each pixel from one of the two renderings.
 */
#include "engine/dithering.hpp"

#include <algorithm>
#include <cmath>

#include "engine/color_text.hpp"
#include "engine/resample.hpp"
#include "engine/tile_palette.hpp"

namespace tess {
namespace {

// Each pass reads m[y][x] before overwriting it and writes only outside the square it reads. For
// example, [0] becomes [[0,2],[3,1]], whose top-left then becomes [[0,8],[12,4]]. By induction,
// the final 8x8 holds each value 0..63 exactly once.
constexpr BayerMatrix make_bayer() {
    // M(2n) = [[4M, 4M+2], [4M+3, 4M+1]], from M(1) = [0].
    BayerMatrix m{};
    for (int size = 1; size < 8; size *= 2) {
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const int v = 4 * m[y][x];
                m[y][x] = static_cast<std::uint8_t>(v);
                m[y][x + size] = static_cast<std::uint8_t>(v + 2);
                m[y + size][x] = static_cast<std::uint8_t>(v + 3);
                m[y + size][x + size] = static_cast<std::uint8_t>(v + 1);
            }
        }
    }
    return m;
}

constexpr BayerMatrix BAYER = make_bayer();

// The ordered dither's offset spans this many channel steps, from -16 to +15.5.
constexpr float ORDERED_AMPLITUDE = 32.0f;

// Mask values below this ask for dithering.
constexpr std::uint8_t MASK_DITHER_BELOW = 128;

// Sums are kept within 0..255 before the truncating int conversion passed to match_color.
float clamp_channel(float v) {
    return std::clamp(v, 0.0f, 255.0f);
}

// Maps one 8x8 tile in place. `err` holds the Floyd-Steinberg error planes.
void render_tile(Picture& out, std::uint32_t tx, std::uint32_t ty, const ParsedPalette& palette,
                 DitherMode mode) {
    // The planes are zeroed for every tile and indexed by position inside it, so no error crosses
    // a tile edge.
    float err[3][8][8] = {};
    for (std::uint32_t y = 0; y < 8; ++y) {
        // px starts at the tile's row within the picture and steps 4 bytes (RGBA) per pixel.
        std::uint8_t* px = out.pixel(tx * TILE_SIDE, ty * TILE_SIDE + y);
        for (std::uint32_t x = 0; x < 8; ++x, px += 4) {
            float v[3];
            for (int c = 0; c < 3; ++c) {
                const float value = px[c];
                if (mode == DitherMode::floyd) {
                    v[c] = clamp_channel(value + err[c][y][x]);
                } else if (mode == DitherMode::ordered) {
                    // A cell of 32 adds nothing. A channel of 250 at cell 63 becomes 265.5 and is
                    // clamped to 255.
                    v[c] = clamp_channel(value + (static_cast<float>(BAYER[y][x]) / 64.0f - 0.5f) *
                                                     ORDERED_AMPLITUDE);
                } else {
                    v[c] = value;
                }
            }
            // Channels are truncated toward zero for matching, so 127.9 becomes 127.
            const ColorMatch m =
                match_color(palette, static_cast<std::int32_t>(v[0]),
                            static_cast<std::int32_t>(v[1]), static_cast<std::int32_t>(v[2]));
            // With no match, the RGB stays as read, but alpha below is still forced to 255.
            if (m.found()) {
                px[0] = m.color.r;
                px[1] = m.color.g;
                px[2] = m.color.b;
            }
            px[3] = 255;
            if (mode != DitherMode::floyd) continue;
            for (int c = 0; c < 3; ++c) {
                // Error is measured against the value actually written, so an unmatched pixel
                // passes on only the error it received.
                const float e_c = v[c] - static_cast<float>(px[c]);
                // Weights 7, 3, 5 and 1 sixteenths: an error of 16 gives 7, 3, 5 and 1. Shares
                // that would leave the tile at its right column or bottom row are dropped.
                if (x < 7) err[c][y][x + 1] += e_c * 7.0f / 16.0f;
                if (y < 7) {
                    if (x > 0) err[c][y + 1][x - 1] += e_c * 3.0f / 16.0f;
                    err[c][y + 1][x] += e_c * 5.0f / 16.0f;
                    if (x < 7) err[c][y + 1][x + 1] += e_c * 1.0f / 16.0f;
                }
            }
        }
    }
}

// A float side length of a mask box made a whole count: rounded half away from
// zero, NaN and negatives as 0, at most `limit`.
std::uint32_t box_side(float value, std::uint32_t limit) {
    // For example, 12.5 rounds to 13. NaN fails the comparison below, because every comparison
    // with NaN is false.
    const float rounded = std::round(value);
    if (!(rounded > 0.0f)) return 0;
    if (rounded >= static_cast<float>(limit)) return limit;
    return static_cast<std::uint32_t>(rounded);
}

}  // namespace

// Matching is exact and case-sensitive, so "Floyd" gives none.
DitherMode dither_mode_from_text(std::string_view text) {
    if (text == "floyd") return DitherMode::floyd;
    if (text == "ordered") return DitherMode::ordered;
    return DitherMode::none;
}

const BayerMatrix& bayer_matrix() {
    return BAYER;
}

Picture apply_tile_palettes_with_dither(const Picture& picture, const PaletteBuildResult& palettes,
                                        std::string_view dither_mode) {
    Picture out = picture;
    // A picture narrower or shorter than one tile comes back as an unchanged copy.
    if (out.width < TILE_SIDE || out.height < TILE_SIDE) return out;
    const DitherMode mode = dither_mode_from_text(dither_mode);

    // parsed keeps the order of palettes_raw, which tile_palette relies on when indexing.
    std::vector<ParsedPalette> parsed;
    parsed.reserve(palettes.palettes_raw.size());
    for (const auto& p : palettes.palettes_raw) parsed.push_back(parse_palette(p));

    // Each tile reads and writes only its own pixels, and its error stays in
    // it: rows of tiles can be rendered side by side in any order.
    const std::uint32_t tiles_x = out.tiles_x();
    // Integer division leaves out a partial bottom row of tiles.
    const std::uint32_t tile_rows = out.height / TILE_SIDE;
    const std::size_t work_per_row = std::size_t{tiles_x} * TILE_SIDE * TILE_SIDE * 16;
    for_row_ranges(tile_rows, work_per_row, [&](std::uint32_t begin, std::uint32_t end) {
        // Tiles are numbered row-major: with tiles_x = 5, t = 12 is column 2, row 2.
        for (std::size_t t = std::size_t{begin} * tiles_x; t < std::size_t{end} * tiles_x; ++t) {
            if (tile_is_empty(palettes.empty_tiles, t)) continue;
            render_tile(out, static_cast<std::uint32_t>(t % tiles_x),
                        static_cast<std::uint32_t>(t / tiles_x),
                        tile_palette(parsed, palettes.tile_palette_map, palettes.empty_tiles, t),
                        mode);
        }
    });
    return out;
}

std::vector<std::uint8_t> resize_mask(const std::vector<std::uint8_t>& mask,
                                      std::uint32_t mask_width, std::uint32_t mask_height,
                                      std::uint32_t width, std::uint32_t height, bool keep_ratio) {
    // 255 is at or above the threshold, so any pixel the mask does not cover stays plain.
    std::vector<std::uint8_t> out(std::size_t{width} * height, 255);
    if (width == 0 || height == 0) return out;
    const float mw = static_cast<float>(mask_width);
    const float mh = static_cast<float>(mask_height);
    const float fw = static_cast<float>(width);
    const float fh = static_cast<float>(height);
    // An index past the stored values reads as 255, so a short mask leaves those pixels
    // undithered.
    const auto value_at = [&](std::uint64_t sx, std::uint64_t sy) -> std::uint8_t {
        const std::uint64_t i = sy * mask_width + sx;
        return i < mask.size() ? mask[i] : 255;
    };

    if (!keep_ratio) {
        for (std::uint32_t y = 0; y < height; ++y) {
            // Nearest source row by truncation: with 4 mask rows and a height of 10, y = 7 gives
            // 2.8, which becomes row 2.
            const auto sy = static_cast<std::uint64_t>(static_cast<float>(y) * mh / fh);
            for (std::uint32_t x = 0; x < width; ++x) {
                const auto sx = static_cast<std::uint64_t>(static_cast<float>(x) * mw / fw);
                out[std::size_t{y} * width + x] = value_at(sx, sy);
            }
        }
        return out;
    }

    // A mask without rows or columns has an empty box: nothing is dithered.
    if (mask_width == 0 || mask_height == 0) return out;
    // For example, a 200x100 mask (r = 2) on 100x100 gives sw = 100 and sh = 50. The box starts at
    // oy = 25, so rows 0..24 and 75..99 stay 255.
    const float r = mw / mh;
    std::uint32_t sw, sh;
    if (r > fw / fh) {
        sw = width;
        sh = box_side(fw / r, height);
    } else {
        sw = box_side(r * fh, width);
        sh = height;
    }
    // Extreme ratios can round one side to 0.
    if (sw == 0 || sh == 0) return out;
    const std::uint32_t ox = (width - sw) / 2;
    const std::uint32_t oy = (height - sh) / 2;
    for (std::uint32_t y = 0; y < sh; ++y) {
        // The min keeps float rounding from indexing past the last mask row or column.
        const auto sy = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(static_cast<float>(y) * mh / static_cast<float>(sh)),
            mask_height - 1);
        for (std::uint32_t x = 0; x < sw; ++x) {
            const auto sx = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(static_cast<float>(x) * mw / static_cast<float>(sw)),
                mask_width - 1);
            out[std::size_t{oy + y} * width + ox + x] = value_at(sx, sy);
        }
    }
    return out;
}

Picture combine_with_mask(const Picture& dithered, const Picture& plain,
                          const std::vector<std::uint8_t>& scaled_mask) {
    Picture out = dithered;
    const std::size_t pixels = std::size_t{out.width} * out.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        // A pixel beyond the scaled mask counts as not dithered. If plain is shorter than
        // dithered, the dithered pixel stays.
        const bool dither = i < scaled_mask.size() && scaled_mask[i] < MASK_DITHER_BELOW;
        if (!dither && i * 4 + 3 < plain.rgba.size()) {
            std::copy_n(plain.rgba.data() + i * 4, 4, out.rgba.data() + i * 4);
        }
    }
    return out;
}

}  // namespace tess
