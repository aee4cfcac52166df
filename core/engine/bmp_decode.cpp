/*
 * Decodes a BMP file read from a descriptor into RGBA rows and hands them to a sink top to bottom,
 * a chunk of rows at a time. Decoder first reads and checks the headers into a Layout. It then
 * applies the pixel limit and the caller's HeaderCheck, and either converts uncompressed stored
 * rows chunk by chunk or expands an RLE stream into a whole picture of palette indices before
 * converting it. Short reads anywhere throw ReadShort, which run turns into a truncation message.
 * Each sink call gets a buffer, a row count and a stride, and that buffer is reused for the next
 * call.
 */
#include "engine/bmp_decode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/file_io.hpp"

namespace tess {
namespace {

// Compression codes from the info header; read_layout accepts each of them only at certain bit
// depths.
constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3,
                        BI_ALPHABITFIELDS = 6;
// Rows read and handed over together, about this many bytes of file at a time.
constexpr std::uint64_t CHUNK_BYTES = std::uint64_t{1} << 20;

using Color = std::array<std::uint8_t, 4>;  // RGBA

// Little-endian read; the caller makes sure the buffer holds enough bytes.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// A failed read, or the file ending before the bytes asked for.
struct ReadShort {};

// Turns a read of fewer than size bytes into ReadShort, which run reports as truncation.
void read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (read_at(fd, offset, out, size) != size) throw ReadShort{};
}

// One channel of a 16- or 32-bit pixel, as its mask picks it out.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // shift is the mask's lowest set bit and bits is its span, so 0x7C00 gives shift 10 and bits
    // 5. A zero mask leaves bits at 0, which marks the channel as absent.
    static Channel of(std::uint32_t mask) {
        Channel c;
        c.mask = mask;
        if (mask == 0) return c;
        c.shift = std::countr_zero(mask);
        c.bits = 32 - std::countl_zero(mask) - c.shift;
        return c;
    }
    // Scaled to 8 bits by repeating the value's bits below it, so that a full
    // field gives 255 and an empty one 0.
    std::uint8_t value(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        // Fields of 8 bits or more keep only their top 8 bits.
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        std::uint32_t out = 0;
        // Example with 5 bits and v = 16: out becomes 16<<5|16 = 528 over total = 10 bits, and
        // 528>>2 = 132. With v = 31 the result is 255.
        for (int filled = 0; filled < 8; filled += bits) out = out << bits | v;
        const int total = (8 + bits - 1) / bits * bits;
        return static_cast<std::uint8_t>(out >> (total - 8));
    }
};

// Holds what read_layout learns from the headers; the decoding steps rely on it afterwards.
struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    std::uint16_t bits = 0;
    std::uint32_t compression = BI_RGB;
    Channel red, green, blue, alpha;
    // 256 entries for the indexed depths: those past the file's palette repeat
    // its first entry, as an index beyond the palette reads as index 0.
    std::vector<Color> palette;
    std::uint64_t data_offset = 0;
    std::uint64_t stride = 0;  // bytes per stored row, padded to 4
};

// Decodes one file once. path_ is held by reference, so the path string must outlive the decoder,
// which it does inside decode_bmp_rows.
class Decoder {
  public:
    Decoder(int fd, const std::string& path) : fd_(fd), path_(path) {}

    // The size limit and the caller's HeaderCheck are both applied before any pixel buffer is
    // allocated or the sink is called. A non-empty answer from header becomes the error, and a
    // ReadShort from any stage becomes the truncation message.
    std::expected<void, std::string> run(std::uint64_t max_pixels, const HeaderCheck& header,
                                         const RowSink& sink) {
        try {
            if (auto error = read_layout()) return std::unexpected(std::move(*error));
            // Computed in 64 bits, since width times height can exceed 32 bits.
            const std::uint64_t pixels = std::uint64_t{layout_.width} * layout_.height;
            if (pixels > max_pixels) {
                return std::unexpected(
                    picture_too_large_text(layout_.width, layout_.height, max_pixels));
            }
            if (header) {
                if (auto refused = header(layout_.width, layout_.height))
                    return std::unexpected(std::move(*refused));
            }
            if (layout_.compression == BI_RLE8 || layout_.compression == BI_RLE4) {
                decode_rle(sink);
            } else {
                decode_rows(sink);
            }
        } catch (const ReadShort&) {
            return std::unexpected(quoted() + " is a truncated BMP file");
        }
        return {};
    }

  private:
    std::string quoted() const { return "\"" + path_ + "\""; }
    std::string damaged(const std::string& why) const {
        return quoted() + " is a damaged BMP file (" + why + ")";
    }
    std::string unsupported(const std::string& why) const {
        return quoted() + " is a BMP file of a kind that is not supported (" + why + ")";
    }

    std::optional<std::string> read_layout() {
        struct stat st {};
        // The file size is kept for the bounds check on uncompressed data in decode_rows.
        if (::fstat(fd_, &st) != 0) return os_error_text(errno);
        file_size_ = static_cast<std::uint64_t>(st.st_size);

        // The 14-byte file header plus the 4-byte size of the info header that follows it.
        std::uint8_t head[18] = {};
        const std::size_t got = read_at(fd_, 0, head, sizeof head);
        // The signature is checked before the length, so a short file that is not a BMP is
        // reported as not a BMP rather than as truncated.
        if (got < 2 || head[0] != 'B' || head[1] != 'M') return quoted() + " is not a BMP file";
        if (got < sizeof head) throw ReadShort{};
        Layout& l = layout_;
        l.data_offset = le32(head + 10);
        const std::uint32_t info_size = le32(head + 14);
        // 12 is the core header with 16-bit dimensions; the other sizes share the 40-byte layout
        // and extend it.
        if (info_size != 12 && info_size != 40 && info_size != 52 && info_size != 56 &&
            info_size != 108 && info_size != 124) {
            return unsupported("header of " + std::to_string(info_size) + " bytes");
        }
        std::vector<std::uint8_t> info(info_size);
        read_exact(fd_, 14, info.data(), info.size());

        std::int64_t width, height;
        std::uint16_t planes;
        std::uint32_t colors_used = 0;
        if (info_size == 12) {
            width = le16(&info[4]);
            height = le16(&info[6]);
            planes = le16(&info[8]);
            l.bits = le16(&info[10]);
        } else {
            width = static_cast<std::int32_t>(le32(&info[4]));
            height = static_cast<std::int32_t>(le32(&info[8]));
            planes = le16(&info[12]);
            l.bits = le16(&info[14]);
            l.compression = le32(&info[16]);
            colors_used = le32(&info[32]);
        }
        if (width <= 0) return damaged("width " + std::to_string(width));
        if (height == 0) return damaged("height 0");
        if (planes != 1) return damaged(std::to_string(planes) + " planes");
        // A negative height means the rows are stored top first; the picture height is its
        // magnitude.
        l.top_down = height < 0;
        l.width = static_cast<std::uint32_t>(width);
        l.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

        const std::uint16_t b = l.bits;
        if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) {
            return unsupported(std::to_string(b) + " bits per pixel");
        }
        const std::uint32_t c = l.compression;
        // RLE8 is accepted only at 8 bits and RLE4 only at 4, bit fields only at 16 or 32, and
        // BI_RGB at any accepted depth.
        const bool fits = (c == BI_RGB) || (c == BI_RLE8 && b == 8) || (c == BI_RLE4 && b == 4) ||
                          ((c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) && (b == 16 || b == 32));
        if (!fits) {
            return unsupported("compression " + std::to_string(c) + " at " + std::to_string(b) +
                               " bits per pixel");
        }

        // Masks: in the header from V2 on, else after a BITMAPINFOHEADER.
        std::uint32_t masks[4] = {0, 0, 0, 0};
        // The palette, or the masks that come after the header, start right after the info header.
        std::uint64_t palette_at = 14 + std::uint64_t{info_size};
        if (info_size >= 52) {
            for (int i = 0; i < (info_size >= 56 ? 4 : 3); ++i) masks[i] = le32(&info[40 + 4 * i]);
        } else if (c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) {
            const int count = c == BI_ALPHABITFIELDS ? 4 : 3;
            std::uint8_t raw[16];
            read_exact(fd_, palette_at, raw, 4 * static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) masks[i] = le32(raw + 4 * i);
            // Masks read here sit before the palette, so the palette offset moves past them.
            palette_at += 4 * static_cast<std::uint64_t>(count);
        }
        if (c == BI_RGB) {
            // Fixed layouts; only an alpha mask of the header is taken.
            masks[0] = b == 16 ? 0x7C00 : 0xFF0000;
            masks[1] = b == 16 ? 0x03E0 : 0x00FF00;
            masks[2] = b == 16 ? 0x001F : 0x0000FF;
            masks[3] = 0;
        }
        l.red = Channel::of(masks[0]);
        l.green = Channel::of(masks[1]);
        l.blue = Channel::of(masks[2]);
        l.alpha = Channel::of(masks[3]);

        if (b <= 8) {
            const std::uint32_t most = 1u << b;
            // Example: at 4 bits, a colors_used of 0 or above 16 reads 16 entries, while 5 reads
            // 5.
            const std::uint32_t count = colors_used == 0 || colors_used > most ? most : colors_used;
            // Core headers store 3-byte BGR entries and the others 4 bytes per entry; each entry
            // becomes RGBA with alpha 255.
            const std::size_t entry = info_size == 12 ? 3 : 4;
            std::vector<std::uint8_t> raw(count * entry);
            read_exact(fd_, palette_at, raw.data(), raw.size());
            // 256 entries, so any byte or nibble index, from stored rows or RLE, stays in range.
            l.palette.resize(256);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint8_t* e = &raw[i * entry];
                l.palette[i] = {e[2], e[1], e[0], 255};
            }
            std::fill(l.palette.begin() + count, l.palette.end(), l.palette[0]);
        }
        // palette_at is where the palette or masks begin, so this catches pixel data placed inside
        // the headers proper.
        if (l.data_offset < palette_at) {
            return damaged("pixel data at byte " + std::to_string(l.data_offset) +
                           ", inside the header");
        }
        // Width 3 at 24 bits: (72+31)/32*4 = 12 bytes per stored row, of which 9 hold pixels.
        l.stride = (std::uint64_t{l.width} * b + 31) / 32 * 4;
        return std::nullopt;
    }

    void convert_row(const std::uint8_t* in, std::uint8_t* out) const {
        const Layout& l = layout_;
        // Writes width RGBA pixels; in must hold at least the unpadded bytes of one stored row.
        for (std::uint32_t x = 0; x < l.width; ++x, out += 4) {
            switch (l.bits) {
                case 1:
                    // Bits run most significant first, so x = 10 reads byte 1 at shift 7-2 = 5.
                    std::memcpy(out, l.palette[(in[x >> 3] >> (7 - (x & 7))) & 1].data(), 4);
                    break;
                case 4:
                    // The high nibble holds the left pixel.
                    std::memcpy(out, l.palette[(in[x >> 1] >> (x & 1 ? 0 : 4)) & 15].data(), 4);
                    break;
                case 8:
                    std::memcpy(out, l.palette[in[x]].data(), 4);
                    break;
                case 24:
                    // 24-bit pixels are stored as BGR.
                    out[0] = in[3 * x + 2], out[1] = in[3 * x + 1], out[2] = in[3 * x];
                    out[3] = 255;
                    break;
                default: {
                    const std::uint32_t p = l.bits == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
                    out[0] = l.red.value(p);
                    out[1] = l.green.value(p);
                    out[2] = l.blue.value(p);
                    // Without an alpha mask the pixel is opaque.
                    out[3] = l.alpha.bits ? l.alpha.value(p) : 255;
                }
            }
        }
    }

    // Uncompressed rows, read a chunk of stored rows at a time in the order
    // that gives the picture top to bottom.
    void decode_rows(const RowSink& sink) {
        const Layout& l = layout_;
        // Bytes of a row without its padding.
        const std::uint64_t row_bytes = (std::uint64_t{l.width} * l.bits + 7) / 8;
        // The last stored row may lack its padding.
        if (l.data_offset + l.stride * (l.height - 1) + row_bytes > file_size_) throw ReadShort{};
        // Rows per chunk cover about 1 MiB of file, at least one row and at most the whole
        // picture. Example: stride 12 gives 87381 rows, then clamped to the height.
        const std::uint32_t chunk = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(CHUNK_BYTES / l.stride, 1, l.height));
        std::vector<std::uint8_t> stored(chunk * l.stride);
        std::vector<std::uint8_t> rgba(std::size_t{chunk} * l.width * 4);
        const std::size_t out_stride = std::size_t{l.width} * 4;
        for (std::uint32_t y0 = 0; y0 < l.height; y0 += chunk) {
            const std::uint32_t n = std::min(chunk, l.height - y0);
            // Bottom-up files store the picture's bottom first, so output rows y0..y0+n-1 start at
            // stored row height-y0-n, and rows within the chunk are walked in reverse.
            const std::uint64_t first = l.top_down ? y0 : l.height - y0 - n;
            const std::size_t want = n * l.stride;
            const std::size_t got =
                read_at(fd_, l.data_offset + first * l.stride, stored.data(), want);
            // Only the last row's padding may be missing; it is zero-filled so convert_row never
            // reads stale bytes.
            if (got + (l.stride - row_bytes) < want) throw ReadShort{};
            std::fill(stored.begin() + static_cast<std::ptrdiff_t>(got),
                      stored.begin() + static_cast<std::ptrdiff_t>(want), 0);
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t from = l.top_down ? i : n - 1 - i;
                convert_row(&stored[from * l.stride], &rgba[i * out_stride]);
            }
            // The sink receives n rows of out_stride bytes each.
            sink(rgba.data(), n, out_stride);
        }
    }

    // Bytes of the compressed stream, read ahead in blocks.
    int next_byte() {
        // Refills block_ from data_offset plus the bytes already consumed; block_ must be sized
        // first, which decode_rle does. An empty read means the stream ended early and throws
        // ReadShort.
        if (at_ == end_) {
            const std::uint64_t offset = layout_.data_offset + consumed_;
            end_ = read_at(fd_, offset, block_.data(), block_.size());
            at_ = 0;
            consumed_ += end_;
            if (end_ == 0) throw ReadShort{};
        }
        return block_[at_++];
    }

    // The stream fills a picture of palette indices (a skipped pixel keeps
    // index 0), which then goes out top to bottom.
    void decode_rle(const RowSink& sink) {
        const Layout& l = layout_;
        const bool four = l.compression == BI_RLE4;
        // Zero-filled, so pixels never written because of skips, an early end or short lines keep
        // index 0.
        std::vector<std::uint8_t> indices(std::size_t{l.width} * l.height, 0);
        block_.resize(64 * 1024);
        std::uint64_t x = 0, y = 0;  // y counts stored rows
        const auto put = [&](std::uint8_t index) {
            // Pixels outside the picture are dropped but still advance x, so a run past the row
            // end does not wrap to the next row.
            if (x < l.width && y < l.height) indices[y * l.width + x] = index;
            ++x;
        };
        while (y < l.height) {
            // A count above zero repeats value, alternating its high and low nibbles for RLE4. A
            // zero count makes value an escape: 0 ends the line, 1 ends the bitmap, 2 is a delta,
            // and anything larger is an absolute run of that many pixels.
            const int count = next_byte();
            const int value = next_byte();
            if (count > 0) {
                for (int i = 0; i < count; ++i)
                    put(static_cast<std::uint8_t>(four ? (i & 1 ? value & 15 : value >> 4)
                                                       : value));
            } else if (value == 0) {
                x = 0;
                ++y;
            } else if (value == 1) {
                break;
            } else if (value == 2) {
                // In a delta, the next two bytes move right and down in stored rows.
                x += static_cast<std::uint64_t>(next_byte());
                y += static_cast<std::uint64_t>(next_byte());
            } else {
                // The absolute run's length in bytes; for RLE4 two pixels share a byte, so 5
                // pixels take 3 bytes and then one pad byte.
                const int bytes = four ? (value + 1) / 2 : value;
                int byte = 0;
                for (int i = 0; i < value; ++i) {
                    if (!four || !(i & 1)) byte = next_byte();
                    put(static_cast<std::uint8_t>(four ? (i & 1 ? byte & 15 : byte >> 4) : byte));
                }
                if (bytes & 1) next_byte();  // runs keep 16-bit alignment
            }
        }
        const std::size_t out_stride = std::size_t{l.width} * 4;
        const std::uint32_t chunk = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(CHUNK_BYTES / out_stride, 1, l.height));
        std::vector<std::uint8_t> rgba(chunk * out_stride);
        for (std::uint32_t y0 = 0; y0 < l.height; y0 += chunk) {
            const std::uint32_t n = std::min(chunk, l.height - y0);
            for (std::uint32_t i = 0; i < n; ++i) {
                // y counted stored rows, so in a bottom-up file output row y0+i maps to stored row
                // height-1-(y0+i).
                const std::uint32_t row = l.top_down ? y0 + i : l.height - 1 - (y0 + i);
                const std::uint8_t* in = &indices[std::size_t{row} * l.width];
                std::uint8_t* out = &rgba[i * out_stride];
                for (std::uint32_t px = 0; px < l.width; ++px)
                    std::memcpy(out + 4 * px, l.palette[in[px]].data(), 4);
            }
            sink(rgba.data(), n, out_stride);
        }
    }

    int fd_;
    const std::string& path_;
    std::uint64_t file_size_ = 0;
    Layout layout_;
    std::vector<std::uint8_t> block_;
    std::size_t at_ = 0, end_ = 0;
    std::uint64_t consumed_ = 0;
};

}  // namespace

// Decodes the BMP read through fd; path is used only to name the file in error messages.
std::expected<void, std::string> decode_bmp_rows(int fd, const std::string& path,
                                                 std::uint64_t max_pixels,
                                                 const HeaderCheck& header, const RowSink& sink) {
    return Decoder(fd, path).run(max_pixels, header, sink);
}

}  // namespace tess
