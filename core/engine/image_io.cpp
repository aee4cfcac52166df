#include "engine/image_io.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tess {
namespace {

// Starts the library once per process. The operation cache is off: it would
// hand back the old pixels of a file changed on disk.
const std::string* vips_start_error() {
    static const std::string error = [] {
        if (VIPS_INIT("tessaline") != 0) {
            std::string text = vips_error_buffer();
            vips_error_clear();
            return text.empty() ? std::string("the image library could not start") : text;
        }
        vips_cache_set_max(0);
        return std::string();
    }();
    return error.empty() ? nullptr : &error;
}

struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : image(i) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() { reset(); }
    void reset(VipsImage* next = nullptr) {
        if (image) g_object_unref(image);
        image = next;
    }
};

std::string trim(std::string_view text) {
    const auto not_space = [](char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; };
    const auto b = std::find_if(text.begin(), text.end(), not_space);
    const auto e = std::find_if(text.rbegin(), text.rend(), not_space).base();
    return b < e ? std::string(b, e) : std::string();
}

// The library's message for the failure just seen, and a clean buffer for the
// next call. Some loaders fail with only a warning; `fallback` speaks then.
std::string take_error(std::string_view fallback) {
    std::string text = trim(vips_error_buffer());
    vips_error_clear();
    return text.empty() ? std::string(fallback) : text;
}

// Replaces `ref` with the result of one operation; false on failure.
template <class Op>
bool step(ImageRef& ref, Op op) {
    VipsImage* out = nullptr;
    if (op(ref.image, &out) != 0) return false;
    ref.reset(out);
    return true;
}

// Any decoded layout to 8-bit sRGB with four bands: grey becomes equal
// channels, a missing alpha 255, deeper channels 8 bits.
bool to_srgb_rgba(ImageRef& ref) {
    if (ref.image->Type != VIPS_INTERPRETATION_sRGB || ref.image->BandFmt != VIPS_FORMAT_UCHAR) {
        if (!step(ref, [](VipsImage* in, VipsImage** out) {
                return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
            })) {
            return false;
        }
    }
    if (ref.image->BandFmt != VIPS_FORMAT_UCHAR && !step(ref, [](VipsImage* in, VipsImage** out) {
            return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
        })) {
        return false;
    }
    const int bands = ref.image->Bands;
    if (bands == 1 || bands == 2) {
        // Grey that the colour conversion left alone: luma into three channels.
        ImageRef luma, alpha;
        if (vips_extract_band(ref.image, &luma.image, 0, nullptr) != 0) return false;
        if (bands == 2 && vips_extract_band(ref.image, &alpha.image, 1, nullptr) != 0) return false;
        VipsImage* parts[4] = {luma.image, luma.image, luma.image, alpha.image};
        if (!step(ref, [&](VipsImage*, VipsImage** out) {
                return vips_bandjoin(parts, out, bands + 2, nullptr);
            })) {
            return false;
        }
    } else if (bands > 4) {
        if (!step(ref, [](VipsImage* in, VipsImage** out) {
                return vips_extract_band(in, out, 0, "n", 4, nullptr);
            })) {
            return false;
        }
    }
    if (ref.image->Bands == 3 && !step(ref, [](VipsImage* in, VipsImage** out) {
            return vips_bandjoin_const1(in, out, 255.0, nullptr);
        })) {
        return false;
    }
    return true;
}

struct RowSink {
    std::uint8_t* data;
    std::size_t row_bytes;
};

int copy_rows(VipsRegion* region, VipsRect* area, void* user) {
    const auto* sink = static_cast<RowSink*>(user);
    const std::size_t bytes = static_cast<std::size_t>(area->width) * 4;
    for (int y = area->top; y < area->top + area->height; ++y) {
        std::memcpy(sink->data + static_cast<std::size_t>(y) * sink->row_bytes +
                        static_cast<std::size_t>(area->left) * 4,
                    VIPS_REGION_ADDR(region, area->left, y), bytes);
    }
    return 0;
}

// Reads the pixels of a freshly loaded image into a Picture. The decoder runs
// here, row strip by row strip, straight into the Picture's storage.
std::expected<Picture, std::string> read_pixels(ImageRef& ref, std::string_view fallback) {
    const auto w = static_cast<std::uint64_t>(ref.image->Xsize);
    const auto h = static_cast<std::uint64_t>(ref.image->Ysize);
    if (w * h > MAX_DECODED_PIXELS) {
        return std::unexpected("Picture too large: " + std::to_string(w) + " x " +
                               std::to_string(h) + " pixels (at most " +
                               std::to_string(MAX_DECODED_PIXELS) + ")");
    }
    if (!to_srgb_rgba(ref)) return std::unexpected(take_error(fallback));
    Picture picture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    RowSink sink{picture.rgba.data(), static_cast<std::size_t>(w) * 4};
    // A sequential loader that fails on damaged data does not always make the
    // sink fail (it depends on which worker meets the error first), but it always
    // leaves its message: the buffer was cleared before the load.
    if (vips_sink_disc(ref.image, copy_rows, &sink) != 0 || vips_error_buffer()[0] != '\0') {
        return std::unexpected(take_error(fallback));
    }
    return picture;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

std::expected<Picture, std::string> decode_image_file(const std::string& path) {
    if (const std::string* e = vips_start_error()) return std::unexpected(*e);
    vips_error_clear();

    const std::string ext = lower(std::filesystem::path(path).extension().string());
    ImageRef ref;
    int rc;
    const char* p = path.c_str();
    const char* format = "";
    // Decoding stops on damaged or truncated data instead of filling in grey.
    if (ext == ".png") {
        format = "PNG";
        rc = vips_pngload(p, &ref.image, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                          VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (ext == ".jpg" || ext == ".jpeg") {
        format = "JPEG";
        rc = vips_jpegload(p, &ref.image, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                           VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (ext == ".webp") {
        format = "WebP";
        rc = vips_webpload(p, &ref.image, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                           VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (ext == ".gif") {
        format = "GIF";
        rc = vips_gifload(p, &ref.image, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                          VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (ext == ".bmp") {
        format = "BMP";
        rc = vips_magickload(("bmp:" + path).c_str(), &ref.image, "fail_on", VIPS_FAIL_ON_ERROR,
                             nullptr);
    } else {
        return std::unexpected("\"" + path +
                               "\" is not a supported picture file (PNG, JPEG, WebP, GIF or BMP)");
    }
    const std::string fallback = "\"" + path + "\" could not be decoded as " + format;
    if (rc != 0) {
        ref.image = nullptr;
        return std::unexpected(take_error(fallback));
    }
    return read_pixels(ref, fallback);
}

std::expected<Picture, std::string> decode_image_buffer(std::span<const std::uint8_t> bytes) {
    if (const std::string* e = vips_start_error()) return std::unexpected(*e);
    vips_error_clear();

    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) return std::unexpected(take_error("buffer is not in a known format"));
    const std::string_view name = loader;
    // The loader's type name; ImageMagick's loader is left out on purpose.
    if (name != "VipsForeignLoadPngBuffer" && name != "VipsForeignLoadJpegBuffer" &&
        name != "VipsForeignLoadWebpBuffer" && name != "VipsForeignLoadNsgifBuffer") {
        return std::unexpected("buffer is not a PNG, JPEG, WebP or GIF picture");
    }
    ImageRef ref(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                            VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                            nullptr));
    if (!ref.image) return std::unexpected(take_error("unable to decode the buffer"));
    return read_pixels(ref, "unable to decode the buffer");
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture) {
    if (const std::string* e = vips_start_error()) return std::unexpected(*e);
    vips_error_clear();

    ImageRef ref(vips_image_new_from_memory(
        picture.rgba.data(), picture.rgba.size(), static_cast<int>(picture.width),
        static_cast<int>(picture.height), 4, VIPS_FORMAT_UCHAR));
    if (!ref.image) return std::unexpected(take_error("unable to encode the PNG"));
    if (!step(ref, [](VipsImage* in, VipsImage** out) {
            return vips_copy(in, out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
        })) {
        return std::unexpected(take_error("unable to encode the PNG"));
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(ref.image, &buffer, &length, "compression", 1, "bitdepth", 8,
                            "interlace", FALSE, nullptr) != 0) {
        return std::unexpected(take_error("unable to encode the PNG"));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> png(bytes, bytes + length);
    g_free(buffer);
    return png;
}

}  // namespace tess
