// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tess {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tess
