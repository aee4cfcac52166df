#include "engine/base64.hpp"

#include <glib.h>

namespace tess {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

}  // namespace tess
