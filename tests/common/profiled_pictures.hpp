// Pictures that carry an ICC profile, for the tests of colour-managed decoding:
// profiles made with lcms as the common ones are made, pictures moved into
// their colours and written with the profile embedded.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/picture.hpp"
#include "pictures.hpp"

namespace tess::testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes saved(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
    Bytes bytes(size);
    EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
    cmsCloseProfile(profile);
    return bytes;
}

// Matrix-shaper profiles as the common wide-gamut ones are made.
inline Bytes rgb_profile(cmsCIExyY white, cmsCIExyYTRIPLE primaries, double gamma) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return saved(p);
}
inline Bytes adobe_rgb() {
    return rgb_profile({0.3127, 0.3290, 1}, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                       563.0 / 256);
}
inline Bytes prophoto() {
    return rgb_profile({0.3457, 0.3585, 1},
                       {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, 1.8);
}
inline Bytes srgb(double version) {
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsSetProfileVersion(p, version);
    return saved(p);
}
// sRGB as pictures often carry it: the curve as a table of 1024 entries and
// colorants a little off lcms's own, so that one colour in thirty moves by a
// level.
inline Bytes srgb_as_embedded() {
    cmsUInt16Number table[1024];
    for (int i = 0; i < 1024; ++i) {
        const double v = i / 1023.0;
        const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        table[i] = static_cast<cmsUInt16Number>(std::lround(linear * 65535));
    }
    cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 1024, table);
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsSetProfileVersion(p, 2.1);
    for (const cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
        cmsWriteTag(p, tag, curve);
    cmsFreeToneCurve(curve);
    const cmsCIEXYZ red{0.43585205, 0.22238159, 0.01391602},
        green{0.38533020, 0.71704102, 0.09713745}, blue{0.14302063, 0.06059265, 0.71383667};
    cmsWriteTag(p, cmsSigRedColorantTag, &red);
    cmsWriteTag(p, cmsSigGreenColorantTag, &green);
    cmsWriteTag(p, cmsSigBlueColorantTag, &blue);
    return saved(p);
}
inline Bytes linear_grey() {
    cmsCIExyY white{0.3127, 0.3290, 1};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE p = cmsCreateGrayProfile(&white, linear);
    cmsFreeToneCurve(linear);
    return saved(p);
}

// `p` with its colours converted from sRGB into `profile`'s, as a photo
// exported in that space holds them.
inline Picture in_space(Picture p, const Bytes& profile) {
    cmsHPROFILE from = cmsCreate_sRGBProfile();
    cmsHPROFILE to =
        cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGBA_8, to, TYPE_RGBA_8,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA);
    EXPECT_NE(t, nullptr);
    cmsDoTransform(t, p.rgba.data(), p.rgba.data(), p.width * p.height);
    cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(to);
    return p;
}

// Writes the first `bands` bands of `p` with `profile` embedded (none when empty).
inline void write_with_profile(const Picture& p, const std::string& path, const Bytes& profile,
                               int bands = 3) {
    Bytes samples;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
        samples.insert(samples.end(), &p.rgba[i], &p.rgba[i] + bands);
    ASSERT_EQ(VIPS_INIT("tessaline-tests"), 0);
    VipsImage* raw =
        vips_image_new_from_memory(samples.data(), samples.size(), static_cast<int>(p.width),
                                   static_cast<int>(p.height), bands, VIPS_FORMAT_UCHAR);
    ASSERT_NE(raw, nullptr);
    VipsImage* image = nullptr;
    const auto kind = bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    ASSERT_EQ(vips_copy(raw, &image, "interpretation", kind, nullptr), 0);
    g_object_unref(raw);
    if (!profile.empty()) {
        vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, profile.data(), profile.size());
    }
    int rc;
    if (path.ends_with(".jpg"))
        rc = vips_jpegsave(image, path.c_str(), "Q", 98, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    else if (path.ends_with(".webp"))
        rc = vips_webpsave(image, path.c_str(), "lossless", TRUE, nullptr);
    else
        rc = vips_pngsave(image, path.c_str(), nullptr);
    g_object_unref(image);
    ASSERT_EQ(rc, 0) << vips_error_buffer();
}

// Four quadrants of one colour each: the pattern whose green came out a red
// level too high when the profile was ignored.
inline constexpr Rgba FOUR_COLORS[4] = {
    {200, 40, 40, 255}, {40, 180, 80, 255}, {40, 60, 200, 255}, {230, 210, 60, 255}};
inline Picture four_colors(std::uint32_t side = 32) {
    return make_picture(side, side, [side](std::uint32_t x, std::uint32_t y) {
        return FOUR_COLORS[(y >= side / 2) * 2 + (x >= side / 2)];
    });
}

}  // namespace tess::testing_support
