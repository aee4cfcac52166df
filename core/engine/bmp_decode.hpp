// Our own BMP reader, so that a BMP decodes without a pixel cache on disk: the
// rows are read straight from the open file and handed over top to bottom.
//
// Headers: BITMAPCOREHEADER, BITMAPINFOHEADER and its V2 to V5 extensions.
// Pixels: 1, 4 and 8 bits through the palette, 16, 24 and 32 bits; BI_RGB,
// BI_RLE8, BI_RLE4, BI_BITFIELDS and BI_ALPHABITFIELDS; bottom-up and top-down.
// Alpha is read only where the header gives an alpha mask; otherwise 255.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/image_io.hpp"

namespace tess {

// Decodes the BMP in the regular file open at `fd` (read with pread, so the
// file offset does not matter); `path` names it in error texts. The header
// check sees the size before any pixel is read; a picture of more than
// `max_pixels` pixels is refused before it.
std::expected<void, std::string> decode_bmp_rows(int fd, const std::string& path,
                                                 std::uint64_t max_pixels,
                                                 const HeaderCheck& header, const RowSink& sink);

}  // namespace tess
