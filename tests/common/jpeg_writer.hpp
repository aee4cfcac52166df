// Writes JPEG files carrying an EXIF orientation, for the tests of photos stored turned.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <vector>

#include "engine/picture.hpp"

namespace tess::testing_support {

// `stored` as the JPEG's rows (alpha dropped), quality 95, tagged `orientation` (1-8).
inline void write_oriented_jpeg(const Picture& stored, int orientation,
                                const std::filesystem::path& path) {
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i < stored.rgba.size(); i += 4)
        samples.insert(samples.end(), &stored.rgba[i], &stored.rgba[i] + 3);
    ASSERT_EQ(VIPS_INIT("tessaline-tests"), 0);
    VipsImage* raw =
        vips_image_new_from_memory(samples.data(), samples.size(), static_cast<int>(stored.width),
                                   static_cast<int>(stored.height), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(raw, nullptr);
    VipsImage* image = nullptr;
    ASSERT_EQ(vips_copy(raw, &image, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    g_object_unref(raw);
    vips_image_set_int(image, "orientation", orientation);
    const int rc = vips_jpegsave(image, path.c_str(), "Q", 95, nullptr);
    g_object_unref(image);
    ASSERT_EQ(rc, 0) << vips_error_buffer();
}

}  // namespace tess::testing_support
