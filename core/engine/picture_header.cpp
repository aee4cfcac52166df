/*
 * Reads a picture's width and height from the first bytes of its file, choosing the reader by the
 * path's extension and never decoding pixels. Each reader fetches fixed-size byte blocks at known
 * offsets with read_at, checks the format's signature, takes the size out with the byte-order
 * helpers and passes it through sized, which refuses a zero side. JPEG walks its marker chain to
 * the first frame header, and BMP borrows the full BMP reader, halted at its header check. Every
 * failure becomes an error text that quotes the path.
 */
#include "engine/picture_header.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <string_view>

#include "engine/bmp_decode.hpp"
#include "engine/file_io.hpp"
#include "engine/picture_formats.hpp"

namespace tess {
namespace {

using Header = std::expected<PictureHeader, std::string>;

// Big-endian 16-bit value from two bytes; be32 joins two of them, high half first.
std::uint32_t be16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 8 | p[1];
}
std::uint32_t be32(const std::uint8_t* p) {
    return be16(p) << 16 | be16(p + 2);
}
// Little-endian readers, lowest byte first: le24 of the bytes 0x10 0x20 0x30 gives 0x302010.
std::uint32_t le16(const std::uint8_t* p) {
    return std::uint32_t{p[1]} << 8 | p[0];
}
std::uint32_t le24(const std::uint8_t* p) {
    return std::uint32_t{p[2]} << 16 | le16(p);
}
std::uint32_t le32(const std::uint8_t* p) {
    return le16(p + 2) << 16 | le16(p);
}

// Compares text's bytes with the start of bytes; the caller must hold at least text.size()
// readable bytes there.
bool starts_with(const std::uint8_t* bytes, std::string_view text) {
    return std::equal(text.begin(), text.end(), bytes,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

Header not_a(std::string_view kind, const std::string& path) {
    return std::unexpected("\"" + path + "\" is not a " + std::string(kind) + " picture");
}

// A zero width or height gets its own message; any other size is accepted as stored.
Header sized(std::uint32_t width, std::uint32_t height, std::string_view kind,
             const std::string& path) {
    if (width == 0 || height == 0) {
        return std::unexpected("\"" + path + "\" is a " + std::string(kind) +
                               " picture of no pixels");
    }
    return PictureHeader{width, height};
}

// Signature, then IHDR first.
Header png_header(int fd, const std::string& path) {
    std::array<std::uint8_t, 24> b{};
    // The 8-byte signature comes first, then the first chunk's 4-byte length and, at offset 12,
    // its type; IHDR's big-endian width and height follow at 16 and 20.
    if (read_at(fd, 0, b.data(), b.size()) != b.size() ||
        !starts_with(b.data(), "\x89PNG\r\n\x1a\n") || !starts_with(b.data() + 12, "IHDR"))
        return not_a("PNG", path);
    return sized(be32(b.data() + 16), be32(b.data() + 20), "PNG", path);
}

// Markers before a JPEG's frame header: the metadata segments of a camera or an
// editor come to a few dozen; a file of tiny segments is not read to its end.
constexpr int MAX_JPEG_MARKERS = 4096;

// The markers up to the first frame header; the segments between are skipped by
// their lengths.
Header jpeg_header(int fd, const std::string& path) {
    std::array<std::uint8_t, 9> b{};
    if (read_at(fd, 0, b.data(), 2) != 2 || b[0] != 0xFF || b[1] != 0xD8)
        return not_a("JPEG", path);
    // The offset of the next marker; each pass reads the marker's two bytes and moves past it or
    // past its whole segment.
    std::uint64_t at = 2;
    for (int markers = 0; markers < MAX_JPEG_MARKERS; ++markers) {
        if (read_at(fd, at, b.data(), 2) != 2 || b[0] != 0xFF) return not_a("JPEG", path);
        const std::uint8_t marker = b[1];
        if (marker == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return not_a("JPEG", path);  // no frame header
        // Nine bytes after the marker: the segment length, then, in a frame header, one byte
        // followed by the height and the width as big-endian pairs. A segment that ends within
        // nine bytes of the file's end is refused here.
        if (read_at(fd, at + 2, b.data(), b.size()) != b.size()) return not_a("JPEG", path);
        const std::uint32_t length = be16(b.data());
        if (length < 2) return not_a("JPEG", path);
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 8) return not_a("JPEG", path);
            return sized(be16(b.data() + 5), be16(b.data() + 3), "JPEG", path);
        }
        // The length counts its own two bytes but not the marker's: a segment of length 16 whose
        // marker is at offset 2 puts the next marker at 20.
        at += 2 + length;
    }
    return not_a("JPEG", path);
}

// RIFF, then the first chunk: VP8X holds the canvas, VP8 and VP8L their frame's size.
Header webp_header(int fd, const std::string& path) {
    std::array<std::uint8_t, 30> b{};
    const std::size_t got = read_at(fd, 0, b.data(), b.size());
    // A VP8L size needs bytes only up to offset 24; the other chunk kinds are checked against all
    // 30.
    if (got < 25 || !starts_with(b.data(), "RIFF") || !starts_with(b.data() + 8, "WEBP"))
        return not_a("WebP", path);
    const std::uint8_t* chunk = b.data() + 12;
    const std::uint8_t* data = b.data() + 20;
    if (starts_with(chunk, "VP8L") && data[0] == 0x2F) {
        const std::uint32_t bits = le32(data + 1);
        // Width and height, each stored minus one, are the two lowest 14-bit fields: a low field
        // of 99 gives a width of 100.
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, "WebP", path);
    }
    if (got < b.size()) return not_a("WebP", path);
    // The canvas sides are stored minus one, in 24 bits each.
    if (starts_with(chunk, "VP8X"))
        return sized(le24(data + 4) + 1, le24(data + 7) + 1, "WebP", path);
    // Only the low 14 bits of each 16-bit field give the side; the top two are masked off.
    if (starts_with(chunk, "VP8 ") && data[3] == 0x9D && data[4] == 0x01 && data[5] == 0x2A)
        return sized(le16(data + 6) & 0x3FFF, le16(data + 8) & 0x3FFF, "WebP", path);
    return not_a("WebP", path);
}

// The logical screen, which every frame lies in.
Header gif_header(int fd, const std::string& path) {
    std::array<std::uint8_t, 10> b{};
    if (read_at(fd, 0, b.data(), b.size()) != b.size() ||
        !(starts_with(b.data(), "GIF87a") || starts_with(b.data(), "GIF89a")))
        return not_a("GIF", path);
    // The logical screen's width and height, little endian, follow the six-byte version signature.
    return sized(le16(b.data() + 6), le16(b.data() + 8), "GIF", path);
}

// Our own reader, stopped at its header check.
Header bmp_header(int fd, const std::string& path) {
    PictureHeader header;
    bool seen = false;
    // The check records the size and returns a text instead of nullopt; whatever the read then
    // reports, seen alone decides the result, and the row sink discards every row.
    const HeaderCheck stop = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
        header = {w, h};
        seen = true;
        return std::string("header read");
    };
    auto read = decode_bmp_rows(fd, path, std::numeric_limits<std::uint64_t>::max(), stop,
                                [](const std::uint8_t*, std::uint32_t, std::size_t) {});
    if (seen) return header;
    // With no header seen, a read that ended without error still gets a message; a failed read
    // keeps its own.
    return std::unexpected(read ? std::string("no BMP header") : std::move(read.error()));
}

}  // namespace

std::expected<PictureHeader, std::string> read_picture_header(int fd, const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    // extension() keeps the dot, which substr drops: "photo.JPG" gives "JPG", which matches jpg.
    const PictureFormat* format = ext.empty() ? nullptr : picture_format(ext.substr(1));
    if (!format) {
        return std::unexpected("\"" + path +
                               "\" is not a supported picture file (PNG, JPEG, WebP, GIF or BMP)");
    }
    const std::string_view name = format->name;
    // Dispatch is by the format's name, so jpg and jpeg share one reader, and BMP, the one name
    // left in PICTURE_FORMATS, takes the final return.
    if (name == "PNG") return png_header(fd, path);
    if (name == "JPEG") return jpeg_header(fd, path);
    if (name == "WebP") return webp_header(fd, path);
    if (name == "GIF") return gif_header(fd, path);
    return bmp_header(fd, path);
}

}  // namespace tess
