// Reading a command request's JSON text. Byte arrays (non-empty arrays whose
// every element is an integer from 0 to 255) are held as one binary value rather
// than a node per element: the page sends its PNG preview that way, and building
// and freeing a node per byte costs more than the export that reads it. The
// argument decoding reads such a value exactly as the array it was written as.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/command_args.hpp"

namespace tess {

// The JSON value of `text`, or a discarded value when `text` is not JSON.
Json parse_json_text(std::string_view text);

// The window's transport carries long byte lists of a request compactly: as Base64
// text, or as runs (alternating byte value and count) when that is shorter, as it
// is for a dither mask. `forms` maps each carried member of `args` to "base64" or
// "runs"; each member becomes the value that the JSON array of its bytes parses
// to, so the command reads the same arguments either way. Gives the reason when
// `forms` or a carried member is not such a carriage.
std::optional<std::string> restore_byte_lists(Json& args, const Json& forms);

}  // namespace tess
