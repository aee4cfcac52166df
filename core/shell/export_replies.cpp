/*
 * Builds the JSON text of the two export replies. The binary reply is assembled by hand: the three
 * byte lists are written as JSON arrays of decimals copied from a table of precomputed texts, then
 * the counts and the debug info follow in fixed order. The plain-text reply is an ordered_json
 * object serialised by to_json_text.
 */
#include "shell/export_replies.hpp"

#include <array>

#include "shell/commands.hpp"

namespace tess {
namespace {

// "0" to "255" with their lengths, built once.
struct ByteTexts {
    // Each entry has room for up to three digits. No terminating NUL is used; `length` says how
    // many characters to copy.
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> length{};
    ByteTexts() {
        for (int v = 0; v < 256; ++v) {
            const std::string s = std::to_string(v);
            std::copy(s.begin(), s.end(), text[v].begin());
            length[v] = static_cast<std::uint8_t>(s.size());
        }
    }
};

void put_byte_array(std::string& out, const std::vector<std::uint8_t>& bytes) {
    static const ByteTexts texts;
    const std::size_t start = out.size();
    // A byte takes at most three digits plus a comma, and the brackets add two, so this size is an
    // upper bound. For {7, 200} it reserves 10 characters and writes "[7,200]" (7); the final
    // resize trims the rest. An empty list gives "[]".
    out.resize(start + 2 + 4 * bytes.size());
    char* p = out.data() + start;
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) *p++ = ',';
        const std::uint8_t v = bytes[i];
        std::copy_n(texts.text[v].data(), texts.length[v], p);
        p += texts.length[v];
    }
    *p++ = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void put_key(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

// Writes its own leading comma, so it may only follow an earlier member.
void put_number(std::string& out, const char* key, std::uint64_t value) {
    out += ',';
    put_key(out, key);
    out += std::to_string(value);
}

}  // namespace

std::string binary_export_reply(const BinaryExportResult& r) {
    std::string out;
    // Only an estimate of the final size: four characters per byte plus room for the keys and
    // counts, with the debug text counted twice.
    out.reserve(64 + 4 * (r.bat.size() + r.tiles.size() + r.palettes.size()) +
                2 * r.debug_info.size() + 256);
    out += '{';
    put_key(out, "bat");
    put_byte_array(out, r.bat);
    out += ',';
    put_key(out, "tiles");
    put_byte_array(out, r.tiles);
    out += ',';
    put_key(out, "palettes");
    put_byte_array(out, r.palettes);
    put_number(out, "tile_count", r.tile_count);
    put_number(out, "unique_tile_count", r.unique_tile_count);
    put_number(out, "image_width", r.image_width);
    put_number(out, "image_height", r.image_height);
    put_number(out, "bat_width", r.bat_width);
    put_number(out, "bat_height", r.bat_height);
    put_number(out, "palette_count", r.palette_count);
    put_number(out, "empty_tile_count", r.empty_tile_count);
    out += ',';
    put_key(out, "debug_info");
    out += to_json_text(r.debug_info);
    out += '}';
    return out;
}

std::string plain_text_export_reply(const PlainTextExportResult& r) {
    nlohmann::ordered_json j;
    j["plain_text"] = r.plain_text;
    j["tile_count"] = r.tile_count;
    j["unique_tile_count"] = r.unique_tile_count;
    j["bat_size"] = r.bat_size;
    return to_json_text(j);
}

}  // namespace tess
