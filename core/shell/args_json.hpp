// Reading a command request's JSON text. Byte arrays (non-empty arrays whose
// every element is an integer from 0 to 255) are held as one binary value rather
// than a node per element: the page sends its PNG preview that way, and building
// and freeing a node per byte costs more than the export that reads it. The
// argument decoding reads such a value exactly as the array it was written as.
#pragma once

#include <string_view>

#include "shell/command_args.hpp"

namespace tess {

// The JSON value of `text`, or a discarded value when `text` is not JSON.
Json parse_json_text(std::string_view text);

}  // namespace tess
