#include "engine/color_profile.hpp"

#include <lcms2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tess {

// The transforms for 3- and 4-byte rows, and the context that owns them.
class ColorTransform {
  public:
    cmsContext context = nullptr;
    cmsHTRANSFORM rgb = nullptr, rgba = nullptr;

    ColorTransform() = default;
    ColorTransform(const ColorTransform&) = delete;
    ColorTransform& operator=(const ColorTransform&) = delete;
    ~ColorTransform() {
        if (rgb) cmsDeleteTransform(rgb);
        if (rgba) cmsDeleteTransform(rgba);
        if (context) cmsDeleteContext(context);
    }
};

namespace {

// A profile that lcms refuses is passed over in silence, as the webview does;
// the image library's own handler would leave its text in the library's error
// buffer and fail the decoding.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

struct Profile {
    cmsHPROFILE handle = nullptr;
    explicit Profile(cmsHPROFILE h) : handle(h) {}
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    ~Profile() {
        if (handle) cmsCloseProfile(handle);
    }
};

// Grey pixels come as RGB rows whose first channel is read and whose other two
// (and the alpha) are skipped; the output is written as RGB over them.
constexpr cmsUInt32Number GREY_IN_RGB =
    COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(2);
constexpr cmsUInt32Number GREY_IN_RGBA =
    COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(3);

bool usable_class(cmsProfileClassSignature c) {
    return c == cmsSigInputClass || c == cmsSigDisplayClass || c == cmsSigOutputClass ||
           c == cmsSigColorSpaceClass;
}

// Colours that any real difference from sRGB moves: every grey, the ramps of
// each primary, and a cube of 16 steps a side.
const std::vector<std::uint8_t>& probe_colors() {
    static const std::vector<std::uint8_t> colors = [] {
        std::vector<std::uint8_t> c;
        const auto add = [&](int r, int g, int b) {
            c.push_back(static_cast<std::uint8_t>(r));
            c.push_back(static_cast<std::uint8_t>(g));
            c.push_back(static_cast<std::uint8_t>(b));
        };
        for (int v = 0; v < 256; ++v) {
            add(v, v, v);
            add(v, 0, 0);
            add(0, v, 0);
            add(0, 0, v);
        }
        for (int r = 0; r < 256; r += 17)
            for (int g = 0; g < 256; g += 17)
                for (int b = 0; b < 256; b += 17) add(r, g, b);
        return c;
    }();
    return colors;
}

// Within one level of every probe colour: sRGB under another name or version.
constexpr int SRGB_TOLERANCE = 1;

bool moves_colors(const ColorTransform& t, ProfileColors colors) {
    std::vector<std::uint8_t> probe = probe_colors();
    if (colors == ProfileColors::grey) {
        // Grey rows are equal channels.
        for (std::size_t i = 0; i < probe.size(); i += 3) probe[i + 1] = probe[i + 2] = probe[i];
    }
    std::vector<std::uint8_t> seen = probe;
    const auto pixels = static_cast<std::uint32_t>(seen.size() / 3);
    apply_color_transform(t, seen.data(), pixels, 1, seen.size(), 3);
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (std::abs(int{seen[i]} - int{probe[i]}) > SRGB_TOLERANCE) return true;
    return false;
}

}  // namespace

std::shared_ptr<const ColorTransform> color_transform_to_srgb(std::span<const std::uint8_t> profile,
                                                              ProfileColors colors) {
    if (profile.empty()) return nullptr;
    auto t = std::make_shared<ColorTransform>();
    t->context = cmsCreateContext(nullptr, nullptr);
    if (!t->context) return nullptr;
    cmsSetLogErrorHandlerTHR(t->context, quiet);

    const Profile in(cmsOpenProfileFromMemTHR(t->context, profile.data(),
                                              static_cast<cmsUInt32Number>(profile.size())));
    if (!in.handle || !usable_class(cmsGetDeviceClass(in.handle))) return nullptr;
    const bool grey = colors == ProfileColors::grey;
    if (cmsGetColorSpace(in.handle) != (grey ? cmsSigGrayData : cmsSigRgbData)) return nullptr;
    const Profile srgb(cmsCreate_sRGBProfileTHR(t->context));
    if (!srgb.handle) return nullptr;

    const auto make = [&](cmsUInt32Number in_format, cmsUInt32Number out_format) {
        // No pixel cache: the transform may serve several threads.
        return cmsCreateTransformTHR(t->context, in.handle, in_format, srgb.handle, out_format,
                                     INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    };
    t->rgb = make(grey ? GREY_IN_RGB : TYPE_RGB_8, TYPE_RGB_8);
    t->rgba = make(grey ? GREY_IN_RGBA : TYPE_RGBA_8, TYPE_RGBA_8);
    if (!t->rgb || !t->rgba) return nullptr;
    if (!moves_colors(*t, colors)) return nullptr;
    return t;
}

void apply_color_transform(const ColorTransform& transform, std::uint8_t* rows, std::uint32_t width,
                           std::uint32_t count, std::size_t stride, std::uint32_t bands) {
    if (width == 0 || count == 0) return;
    // lcms reads each pixel whole before it writes it, so input and output may
    // be the same bytes; it leaves the alpha it is not asked to copy untouched.
    cmsDoTransformLineStride(bands == 4 ? transform.rgba : transform.rgb, rows, rows, width, count,
                             static_cast<cmsUInt32Number>(stride),
                             static_cast<cmsUInt32Number>(stride), 0, 0);
}

PixelRowSink srgb_rows(std::shared_ptr<const ColorTransform> transform, std::uint32_t width,
                       PixelRowSink next) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>();
    return [transform = std::move(transform), width, next = std::move(next), buffer](
               const std::uint8_t* rows, std::uint32_t count, std::size_t stride,
               std::uint32_t bands) {
        const std::size_t row_bytes = std::size_t{width} * bands;
        buffer->resize(row_bytes * count);
        for (std::uint32_t i = 0; i < count; ++i)
            std::memcpy(buffer->data() + i * row_bytes, rows + i * stride, row_bytes);
        apply_color_transform(*transform, buffer->data(), width, count, row_bytes, bands);
        next(buffer->data(), count, row_bytes, bands);
    };
}

}  // namespace tess
