// Pictures that carry an ICC profile, brought into sRGB before anything else
// reads their pixels: the webview shows them colour-managed, so the conversion
// must see the same colours. Relative colorimetric, no black point
// compensation, through lcms2 (which the image library uses too).
//
// A profile that is sRGB in all but name, or that cannot be used, gives
// nothing to do, so that such pictures decode byte for byte as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/image_io.hpp"

namespace tess {

// What the decoder's pixels are before they become RGB rows.
enum class ProfileColors : std::uint8_t { rgb, grey };

class ColorTransform;

// The transform from the embedded `profile` to sRGB, or null when there is
// nothing to do: no profile, one that lcms cannot read or that is not of
// `colours`, or one whose transform moves no channel of any test colour by more
// than a level.
std::shared_ptr<const ColorTransform> color_transform_to_srgb(std::span<const std::uint8_t> profile,
                                                              ProfileColors colors);

// Rewrites `count` rows of `width` pixels, `stride` bytes apart, of `bands`
// bytes a pixel (3 RGB, 4 RGBA; alpha is left as it is) in sRGB. Grey rows come
// as equal red, green and blue. May be called from several threads at once.
void apply_color_transform(const ColorTransform& transform, std::uint8_t* rows, std::uint32_t width,
                           std::uint32_t count, std::size_t stride, std::uint32_t bands);

// A sink that hands `next` the rows of `width` pixels in sRGB, converted in a
// buffer of its own (the rows it is given stay as they are). One caller at a
// time.
PixelRowSink srgb_rows(std::shared_ptr<const ColorTransform> transform, std::uint32_t width,
                       PixelRowSink next);

}  // namespace tess
