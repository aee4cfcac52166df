// The picture files the program opens, in one list: the decoders choose by it,
// the open dialog filters by it, and the page is served those files with their
// MIME types. config/app.json names the same extensions as the page's local-file
// scope (the configuration is not read by the engine; a window test holds the two
// lists equal).
#pragma once

#include <string_view>

namespace tess {

struct PictureFormat {
    std::string_view extension;  // lower case, without the dot
    std::string_view name;       // as the messages name it
    std::string_view mime_type;  // a literal, so data() ends in a NUL
};

inline constexpr PictureFormat PICTURE_FORMATS[] = {
    {"png", "PNG", "image/png"},    {"jpg", "JPEG", "image/jpeg"}, {"jpeg", "JPEG", "image/jpeg"},
    {"webp", "WebP", "image/webp"}, {"gif", "GIF", "image/gif"},   {"bmp", "BMP", "image/bmp"},
};

// The format whose extension is `extension` (without the dot) in any ASCII case,
// whatever the locale; null for any other.
const PictureFormat* picture_format(std::string_view extension);

}  // namespace tess
