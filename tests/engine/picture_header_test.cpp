#include "engine/picture_header.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "bmp_writer.hpp"
#include "picture_headers.hpp"

namespace tess {
namespace {

using testing_support::TempDir;

std::expected<PictureHeader, std::string> header_of(const TempDir& dir, const std::string& name,
                                                    const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto header = read_picture_header(fd, path);
    ::close(fd);
    return header;
}

TEST(PictureHeader, ReadsEachKindsSizeFromItsHeader) {
    TempDir dir;
    test::BmpLayout bmp;
    bmp.width = 3;
    bmp.height = 2;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t width, height;
    } cases[] = {
        {"claims.png", test::png_claiming(test::small_file(".png"), 20000, 15000), 20000, 15000},
        {"interlaced.PNG", test::small_file(".png[interlace]"), 8, 8},
        {"claims.jpg", test::jpeg_claiming(test::small_file(".jpg"), 16000, 12000), 16000, 12000},
        {"progressive.jpeg", test::small_file(".jpg[interlace]"), 8, 8},
        {"claims.gif", test::gif_claiming(60000, 3), 60000, 3},
        {"claims.webp", test::webp_claiming(16000, 9000), 16000, 9000},
        {"lossy.webp", test::small_file(".webp"), 8, 8},
        {"lossless.WebP", test::small_file(".webp[lossless]"), 8, 8},
        {"rows.bmp", test::bmp_file(bmp, std::vector<std::uint8_t>(2 * 12, 0x80)), 3, 2},
    };
    for (const auto& c : cases) {
        const auto header = header_of(dir, c.name, c.bytes);
        ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error();
        EXPECT_EQ(header->width, c.width) << c.name;
        EXPECT_EQ(header->height, c.height) << c.name;
    }
}

TEST(PictureHeader, RefusesContentThatIsNotThePictureItsNameSays) {
    TempDir dir;
    const std::vector<std::uint8_t> jpeg = test::small_file(".jpg");
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* says;
    } cases[] = {
        {"zeros.png", std::vector<std::uint8_t>(4096, 0), "is not a PNG picture"},
        {"png.jpg", test::small_file(".png"), "is not a JPEG picture"},
        {"cut.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20),
         "is not a JPEG picture"},
        {"jpeg.webp", jpeg, "is not a WebP picture"},
        {"jpeg.gif", jpeg, "is not a GIF picture"},
        {"empty-screen.gif", test::gif_claiming(0, 5), "of no pixels"},
        {"text.bmp", std::vector<std::uint8_t>(64, 'x'), "BMP"},
        {"picture.tiff", jpeg, "is not a supported picture file"},
    };
    for (const auto& c : cases) {
        const auto header = header_of(dir, c.name, c.bytes);
        ASSERT_FALSE(header.has_value()) << c.name;
        EXPECT_NE(header.error().find(c.says), std::string::npos)
            << c.name << ": " << header.error();
    }
}

}  // namespace
}  // namespace tess
