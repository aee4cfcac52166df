#include <sys/mman.h>
#include <unistd.h>

#include "engine/bmp_decode.hpp"
#include "fuzz_targets.hpp"

namespace {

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
    std::uint32_t width = 0, height = 0, rows = 0;
    bool header_seen = false, strides_right = true;
    const auto decoded = tess::decode_bmp_rows(
        fd, "picture.bmp", std::uint64_t{1} << 20,
        [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
            header_seen = true;
            width = w, height = h;
            return std::nullopt;
        },
        [&](const std::uint8_t* pixels, std::uint32_t count, std::size_t stride) {
            tess::fuzz::require(header_seen, "the header comes before the rows");
            strides_right = strides_right && stride == std::size_t{width} * 4;
            // Touch every byte handed over.
            volatile std::uint8_t sum = 0;
            for (std::size_t i = 0; i < count * stride; ++i) sum = sum + pixels[i];
            rows += count;
        });
    ::close(fd);
    if (!decoded) {
        tess::fuzz::require(!decoded.error().empty(), "refusals say why");
        return;
    }
    tess::fuzz::require(rows == height && width > 0 && height > 0, "every row, once");
    tess::fuzz::require(strides_right, "rows are width RGBA pixels apart");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tess::fuzz::picture_decoding(data, size);
    bmp_decoding(data, size);
    return 0;
}
