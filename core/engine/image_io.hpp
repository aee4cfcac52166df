// Decoding picture files and buffers to 8-bit sRGB RGBA, and the lossless PNG
// preview, through libvips (baseline JPEG files through libjpeg-turbo itself). The decoder is
// chosen by the file name's extension so that content that does not match it is refused; BMP goes
// through our own reader. A file is opened once, refused unless it is a regular file that is not
// empty, and then decoded from that same open file; the WebP and GIF decoders
// need the whole file at once and get a copy read into memory, so that a file
// cut short or rewritten while it is decoded cannot pull pages out from under
// them. Errors are the library's own messages, trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/decode_budget.hpp"
#include "engine/picture.hpp"
#include "engine/picture_orientation.hpp"

namespace tess {

// .png, .jpg, .jpeg, .webp, .gif, .bmp in any letter case; upright. Beyond the
// budget: "Picture too large: W x H pixels of KIND need N MiB to decode (at most
// 512 MiB)"; when the process cannot get that much now: "Not enough memory to
// decode W x H pixels of KIND (N MiB)"; a copied file that shrank meanwhile:
// "\"PATH\" changed while it was read (N of M bytes)".
std::expected<Picture, std::string> decode_image_file(const std::string& path);

// Sees the decoded size before any pixel is read; an error text refuses the picture.
using HeaderCheck =
    std::function<std::optional<std::string>(std::uint32_t width, std::uint32_t height)>;
// Takes the next `count` rows, top to bottom, of width RGBA pixels `stride` bytes apart.
using RowSink =
    std::function<void(const std::uint8_t* rows, std::uint32_t count, std::size_t stride)>;

// The same decoding, with the rows handed over strip by strip as the decoder
// makes them, so that a caller can process a large picture without holding it.
// The header and the rows are as stored; `orientation`, when given, is set
// before the header check is called (a JPEG's EXIF orientation, else normal).
// A JPEG is decoded by the codec itself where it can, the sink called from
// another thread; should the codec give up on damage, the header check is
// called again and the rows start over from the top.
std::expected<void, std::string> decode_image_file_rows(const std::string& path,
                                                        const HeaderCheck& header,
                                                        const RowSink& sink,
                                                        Orientation* orientation = nullptr);

// Takes rows as RowSink does, of `bands` bytes a pixel: 4 (RGBA) or 3 (RGB,
// opaque).
using PixelRowSink = std::function<void(const std::uint8_t* rows, std::uint32_t count,
                                        std::size_t stride, std::uint32_t bands)>;
// The same again for a caller that takes both: a picture without alpha comes
// as RGB, without the stage that would add its alpha.
std::expected<void, std::string> decode_image_file_pixel_rows(const std::string& path,
                                                              const HeaderCheck& header,
                                                              const PixelRowSink& sink,
                                                              Orientation* orientation = nullptr);

// PNG, JPEG, WebP or GIF bytes, told apart by their content.
std::expected<Picture, std::string> decode_image_buffer(std::span<const std::uint8_t> bytes);

// 8-bit RGBA PNG, fast compression.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture);

}  // namespace tess
