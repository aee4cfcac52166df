/*
 * Builds the whole message in one buffer and hashes it in a single pass, so seed and text together
 * decide the result.
 */
#include "engine/seeded_hash.hpp"

#include <highwayhash/sip_hash.h>

#include <string>

namespace tess {

std::uint64_t seeded_hash(std::uint64_t seed, std::string_view text) {
    std::string message;
    message.reserve(8 + text.size() + 1);
    // Byte i holds bits 8i to 8i+7, so seed 0x0102 starts the message with 02, 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((seed >> (8 * i)) & 0xFF));
    message.append(text);
    message.push_back(static_cast<char>(0xFF));
    const highwayhash::SipHash13State::Key key = {0, 0};
    return highwayhash::SipHash13(key, message.data(), message.size());
}

}  // namespace tess
