// UTF-8 checks for texts that come from outside: file names from the system,
// project files, replies carried to the page.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8; a NUL counts as a character, unlike
// g_utf8_validate.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tess
