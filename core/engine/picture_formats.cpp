/*
 * Scans PICTURE_FORMATS in order for an equal-length, ASCII case-insensitive match, so "JPG" finds
 * jpg but "jp" finds nothing.
 */
#include "engine/picture_formats.hpp"

#include <glib.h>

namespace tess {

const PictureFormat* picture_format(std::string_view extension) {
    for (const PictureFormat& format : PICTURE_FORMATS) {
        if (format.extension.size() == extension.size() &&
            g_ascii_strncasecmp(format.extension.data(), extension.data(), extension.size()) == 0)
            return &format;
    }
    return nullptr;
}

}  // namespace tess
