#include "engine/decode_budget.hpp"

#include <vips/vips.h>

#include <cstdlib>

namespace tess {
namespace {

std::uint64_t pixel_count(const VipsImage* image) {
    return static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
}

int int_field(VipsImage* image, const char* name) {
    int value = 0;
    if (vips_image_get_typeof(image, name) == 0 || vips_image_get_int(image, name, &value) != 0) {
        vips_error_clear();
        return 0;
    }
    return value;
}

}  // namespace

std::string mebibytes(std::uint64_t bytes) {
    return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

std::string picture_too_large_text(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    return "Picture too large: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels (at most " + std::to_string(limit) + ")";
}

// Peaks measured at 11585 x 11585 put each at these sizes or below.
Holding png_holding(VipsImage* image, std::uint64_t) {
    // An interlaced PNG is decoded whole at its own depth.
    if (!int_field(image, "interlaced")) return {};
    return {pixel_count(image) * VIPS_IMAGE_SIZEOF_PEL(image), "interlaced PNG"};
}

Holding jpeg_holding(VipsImage* image, std::uint64_t) {
    // A progressive JPEG keeps every coefficient, 2 bytes each: a full plane
    // for the first component and, once chroma is subsampled, at most half
    // a plane for each of the others.
    if (!int_field(image, "interlaced")) return {};
    const char* subsample = nullptr;
    const bool full_chroma =
        vips_image_get_typeof(image, "jpeg-chroma-subsample") == 0 ||
        vips_image_get_string(image, "jpeg-chroma-subsample", &subsample) != 0 ||
        std::string_view(subsample) == "4:4:4";
    vips_error_clear();
    const auto bands = static_cast<std::uint64_t>(image->Bands);
    return {pixel_count(image) * (full_chroma ? 2 * bands : bands + 1), "progressive JPEG"};
}

// The file copy, a full RGBA frame, and for WebP the library's own RGBA frame.
Holding webp_holding(VipsImage* image, std::uint64_t file_bytes) {
    return {file_bytes + pixel_count(image) * 8, "WebP"};
}

Holding gif_holding(VipsImage* image, std::uint64_t file_bytes) {
    return {file_bytes + pixel_count(image) * 4, "GIF"};
}

std::optional<std::string> holding_refusal(VipsImage* image, const Holding& held) {
    if (held.bytes == 0) return std::nullopt;
    const std::string shape = std::to_string(image->Xsize) + " x " + std::to_string(image->Ysize) +
                              " pixels of " + std::string(held.kind);
    if (held.bytes > DECODE_BUDGET) {
        return "Picture too large: " + shape + " need " + mebibytes(held.bytes) +
               " to decode (at most " + mebibytes(DECODE_BUDGET) + ")";
    }
    void* room = std::malloc(static_cast<std::size_t>(held.bytes));
    if (!room) return "Not enough memory to decode " + shape + " (" + mebibytes(held.bytes) + ")";
    static_cast<volatile char*>(room)[0] = 0;  // kept, not optimised away
    std::free(room);
    return std::nullopt;
}

}  // namespace tess
