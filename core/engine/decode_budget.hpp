// How large a picture the decoders may take: the pixel limit for every decoder,
// and for those that hold the whole picture (WebP, GIF, interlaced PNG,
// progressive JPEG) what they would hold, estimated from the header alone, so
// that a few bytes claiming gigabytes are refused before any allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct _VipsImage;  // the image library's header record
using VipsImage = _VipsImage;

namespace tess {

// Larger decoded pictures are refused before their pixels are read. Most decoders
// hand over strips and hold little; the others are bounded by DECODE_BUDGET.
inline constexpr std::uint64_t MAX_DECODED_PIXELS = std::uint64_t{1} << 27;
// What a decoder that holds the whole picture (WebP, GIF, interlaced PNG,
// progressive JPEG) may hold, file copy included, estimated from the header:
// the size of the largest picture as 8-bit RGBA.
inline constexpr std::uint64_t DECODE_BUDGET = MAX_DECODED_PIXELS * 4;
// Encoded pictures sent back by the page are previews, which a conversion makes at
// most this large; a larger one is refused from its header (a few bytes of GIF can
// claim gigabytes).
inline constexpr std::uint64_t MAX_BUFFER_PIXELS = std::uint64_t{1} << 24;

// "Picture too large: W x H pixels (at most LIMIT)".
std::string picture_too_large_text(std::uint64_t width, std::uint64_t height, std::uint64_t limit);

// "N MiB", rounded up.
std::string mebibytes(std::uint64_t bytes);

// What a decoder holds beyond its strips, from the header: none for the ones
// that hand over strips as they read.
struct Holding {
    std::uint64_t bytes = 0;
    std::string_view kind;  // "WebP", "progressive JPEG", ...
};
using HoldingEstimate = Holding (*)(VipsImage* header, std::uint64_t file_bytes);

// Estimates for what each decoder holds once given the header.
Holding png_holding(VipsImage* image, std::uint64_t file_bytes);
Holding jpeg_holding(VipsImage* image, std::uint64_t file_bytes);
Holding webp_holding(VipsImage* image, std::uint64_t file_bytes);
Holding gif_holding(VipsImage* image, std::uint64_t file_bytes);

// Refuses what the decoder would hold beyond the budget, or what the process
// cannot get now: the library aborts when an allocation fails.
std::optional<std::string> holding_refusal(VipsImage* image, const Holding& held);

}  // namespace tess
