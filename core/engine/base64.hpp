// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of `text`, or nothing unless it is exactly what base64_encode writes:
// a length that is a multiple of 4, the alphabet only, "=" only as the last one or
// two characters, and no stray bits in the last group.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tess
