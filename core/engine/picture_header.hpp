// The size a picture file's header gives, read without decoding a pixel, for
// callers that must judge a picture before anything holds it (the window's
// local-file scheme). The decoders of image_io read the same headers, but
// through the image library, whose error buffer is shared by the whole process:
// a refused file read there would fail a conversion running beside it. These
// readers take only the bytes they need, with pread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tess {

struct PictureHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The stored size of the picture in the regular file open at `fd` (the file
// offset is left as it was), of the kind that `path`'s extension names; an
// error text when the content is not a picture of that kind or its header is
// damaged.
std::expected<PictureHeader, std::string> read_picture_header(int fd, const std::string& path);

}  // namespace tess
