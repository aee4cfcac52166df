// The tie-breaking hash of the palette clustering: SipHash-1-3 with a zero key over
// the seed (8 bytes, little-endian), the text's bytes and one 0xFF byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace tess {

std::uint64_t seeded_hash(std::uint64_t seed, std::string_view text);

}  // namespace tess
