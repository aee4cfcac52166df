#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/bmp_decode.hpp"
#include "engine/image_io.hpp"
#include "fuzz_targets.hpp"

namespace {

// Checks what a decoder hands over: the header first, then exactly its rows.
struct RowCheck {
    std::uint32_t width = 0, height = 0, rows = 0;
    bool header_seen = false, strides_right = true;

    std::optional<std::string> header(std::uint32_t w, std::uint32_t h, std::uint64_t max_pixels) {
        header_seen = true;
        width = w, height = h;
        // Larger pictures cost time, not coverage: refused here, after every
        // check of the decoder's own.
        if (std::uint64_t{w} * h > max_pixels) return "larger than the fuzzer decodes";
        return std::nullopt;
    }
    void rows_in(const std::uint8_t* pixels, std::uint32_t count, std::size_t stride) {
        tess::fuzz::require(header_seen, "the header comes before the rows");
        strides_right = strides_right && stride >= std::size_t{width} * 4;
        // Touch every byte handed over.
        volatile std::uint8_t sum = 0;
        for (std::uint32_t r = 0; r < count; ++r)
            for (std::size_t i = 0; i < std::size_t{width} * 4; ++i)
                sum = sum + pixels[r * stride + i];
        rows += count;
    }
    void done(const std::expected<void, std::string>& decoded) const {
        if (!decoded) {
            tess::fuzz::require(!decoded.error().empty(), "refusals say why");
            return;
        }
        tess::fuzz::require(rows == height && width > 0 && height > 0, "every row, once");
        tess::fuzz::require(strides_right, "rows are width RGBA pixels apart");
    }
};

// The same bytes as a BMP file, read by our own reader from an in-memory file:
// it either refuses them or hands over exactly the rows its header promised.
void bmp_decoding(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("picture.bmp", MFD_CLOEXEC);
    tess::fuzz::require(fd >= 0, "memfd_create");
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        tess::fuzz::require(n > 0, "write to the memfd");
        done += static_cast<std::size_t>(n);
    }
    RowCheck check;
    const auto decoded = tess::decode_bmp_rows(
        fd, "picture.bmp", std::uint64_t{1} << 20,
        [&](std::uint32_t w, std::uint32_t h) {
            return check.header(w, h, std::uint64_t{1} << 20);
        },
        [&](const std::uint8_t* p, std::uint32_t n, std::size_t s) { check.rows_in(p, n, s); });
    ::close(fd);
    check.done(decoded);
}

// The extension the content calls for, so that the file decoder reads it.
const char* extension_of(const std::uint8_t* data, std::size_t size) {
    const auto starts = [&](std::size_t at, const char* magic) {
        const std::size_t n = std::strlen(magic);
        return size >= at + n && std::memcmp(data + at, magic, n) == 0;
    };
    if (starts(0, "GIF8")) return ".gif";
    if (starts(0, "RIFF") && starts(8, "WEBP")) return ".webp";
    if (starts(0, "BM")) return ".bmp";
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return ".jpg";
    return ".png";
}

// The same bytes as a picture file, through the budget and the decoders that
// read from it.
void file_decoding(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [] {
        char name[] = "/tmp/picture-fuzz-XXXXXX";
        tess::fuzz::require(::mkdtemp(name) != nullptr, "mkdtemp");
        return std::filesystem::path(name);
    }();
    const std::string path = (dir / "picture").string() + extension_of(data, size);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    RowCheck check;
    tess::Orientation orientation = tess::Orientation::rotate_90;
    const auto decoded = tess::decode_image_file_rows(
        path,
        [&](std::uint32_t w, std::uint32_t h) {
            return check.header(w, h, std::uint64_t{1} << 22);
        },
        [&](const std::uint8_t* p, std::uint32_t n, std::size_t s) { check.rows_in(p, n, s); },
        &orientation);
    check.done(decoded);
    tess::fuzz::require(
        orientation >= tess::Orientation::normal && orientation <= tess::Orientation::rotate_270,
        "an orientation of EXIF's eight");
}

// A field past the end of a short input is left out.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int bytes, bool big) {
    if (at + static_cast<std::size_t>(bytes) > b.size()) return;
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? bytes - 1 - i : i)));
}

std::uint32_t png_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The bytes with the size their header declares replaced by an extreme shape,
// chosen by the last byte: long and thin, square at the pixel limit, past it.
std::vector<std::uint8_t> with_extreme_shape(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint32_t SHAPES[][2] = {
        {134217728, 1}, {1, 134217728}, {10000000, 13}, {11585, 11585},
        {16384, 8192},  {65535, 65535}, {16384, 16384}, {0, 7},
    };
    std::vector<std::uint8_t> b(data, data + size);
    if (size < 30) return b;
    const auto& shape = SHAPES[data[size - 1] % std::size(SHAPES)];
    const auto side = [&](int i, std::uint32_t most) { return std::min(shape[i], most); };
    const std::string_view ext = extension_of(data, size);
    if (ext == ".png" && std::memcmp(data + 12, "IHDR", 4) == 0) {
        put(b, 16, shape[0], 4, true);
        put(b, 20, shape[1], 4, true);
        put(b, 29, png_crc(b.data() + 12, 17), 4, true);
    } else if (ext == ".gif") {
        put(b, 6, side(0, 65535), 2, false);
        put(b, 8, side(1, 65535), 2, false);
        // The first frame too: a frame smaller than the screen sets the size.
        const std::size_t table = b[10] & 0x80 ? std::size_t{3} << ((b[10] & 7) + 1) : 0;
        const auto frame = std::find(
            b.begin() + static_cast<std::ptrdiff_t>(std::min(size, 13 + table)), b.end(), 0x2C);
        if (b.end() - frame >= 9) {
            const auto at = static_cast<std::size_t>(frame - b.begin());
            put(b, at + 5, side(0, 65535), 2, false);
            put(b, at + 7, side(1, 65535), 2, false);
        }
    } else if (ext == ".bmp") {
        put(b, 18, shape[0], 4, false);
        put(b, 22, shape[1], 4, false);
    } else if (ext == ".webp") {
        const auto w = std::max(side(0, 16384), 1u) - 1, h = std::max(side(1, 16384), 1u) - 1;
        if (std::memcmp(data + 12, "VP8L", 4) == 0) {
            put(b, 21, w | h << 14 | (std::uint32_t{b[24]} & 0xF0) << 24, 4, false);
        } else if (std::memcmp(data + 12, "VP8X", 4) == 0) {
            put(b, 24, std::max(side(0, 1u << 24), 1u) - 1, 3, false);
            put(b, 27, std::max(side(1, 1u << 24), 1u) - 1, 3, false);
        } else if (std::memcmp(data + 12, "VP8 ", 4) == 0) {
            put(b, 26, w + 1, 2, false);
            put(b, 28, h + 1, 2, false);
        }
    } else if (ext == ".jpg") {
        for (std::size_t i = 2; i + 9 < size; ++i) {
            if (b[i] == 0xFF && b[i + 1] >= 0xC0 && b[i + 1] <= 0xC2) {
                put(b, i + 5, side(1, 65535), 2, true);
                put(b, i + 7, side(0, 65535), 2, true);
                break;
            }
        }
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tess::fuzz::picture_decoding(data, size);
    bmp_decoding(data, size);
    file_decoding(data, size);
    const auto extreme = with_extreme_shape(data, size);
    tess::fuzz::picture_decoding(extreme.data(), extreme.size());
    bmp_decoding(extreme.data(), extreme.size());
    file_decoding(extreme.data(), extreme.size());
    return 0;
}
