/*
 * Tests read_picture_header by writing sample or crafted bytes to a temporary file and checking
 * the width and height it reports, or the text of the error it returns. header_of does the write,
 * open, read and close in that order, so each case needs only a file name and its bytes. The
 * extension, in any letter case, names the kind of picture the content must be. Anything else is
 * refused: content of another kind, a cut-off file, an empty size or an extension with no reader.
 */
#include "engine/picture_header.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../common/bmp_writer.hpp"
#include "../common/picture_headers.hpp"
#include "../common/temp_dir.hpp"

namespace tess {
namespace {

using testing_support::TempDir;

// The ofstream is a temporary, so it is destroyed at the end of its statement. That flushes and
// closes the file before open reads it back. The descriptor is closed before the result is
// returned.
std::expected<PictureHeader, std::string> header_of(const TempDir& dir, const std::string& name,
                                                    const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_GE(fd, 0) << path;
    auto header = read_picture_header(fd, path);
    ::close(fd);
    return header;
}

// The *_claiming helpers give files whose headers state the listed sizes, far larger than the
// sample bodies. The interlaced, progressive and lossless samples cover header layouts other than
// the plain one.
TEST(PictureHeader, ReadsEachKindsSizeFromItsHeader) {
    TempDir dir;
    testing_support::BmpLayout bmp;
    bmp.width = 3;
    bmp.height = 2;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t width, height;
    } cases[] = {
        {"claims.png",
         testing_support::png_claiming(testing_support::small_file(".png"), 20000, 15000), 20000,
         15000},
        {"interlaced.PNG", testing_support::small_file(".png[interlace]"), 8, 8},
        {"claims.jpg",
         testing_support::jpeg_claiming(testing_support::small_file(".jpg"), 16000, 12000), 16000,
         12000},
        {"progressive.jpeg", testing_support::small_file(".jpg[interlace]"), 8, 8},
        {"claims.gif", testing_support::gif_claiming(60000, 3), 60000, 3},
        {"claims.webp", testing_support::webp_claiming(16000, 9000), 16000, 9000},
        {"lossy.webp", testing_support::small_file(".webp"), 8, 8},
        {"lossless.WebP", testing_support::small_file(".webp[lossless]"), 8, 8},
        {"rows.bmp", testing_support::bmp_file(bmp, std::vector<std::uint8_t>(2 * 12, 0x80)), 3, 2},
    };
    for (const auto& c : cases) {
        const auto header = header_of(dir, c.name, c.bytes);
        // ASSERT stops the loop before an empty result is dereferenced. The streamed error() is
        // evaluated only when the assertion fails, which is exactly when an error is present.
        ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error();
        EXPECT_EQ(header->width, c.width) << c.name;
        EXPECT_EQ(header->height, c.height) << c.name;
    }
}

// Each name is paired with content that does not fit it: zeros, a PNG named .jpg, the first 20
// bytes of a JPEG, a GIF claiming width 0, text named .bmp, and an extension with no reader.
TEST(PictureHeader, RefusesContentThatIsNotThePictureItsNameSays) {
    TempDir dir;
    const std::vector<std::uint8_t> jpeg = testing_support::small_file(".jpg");
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* says;
    } cases[] = {
        {"zeros.png", std::vector<std::uint8_t>(4096, 0), "is not a PNG picture"},
        {"png.jpg", testing_support::small_file(".png"), "is not a JPEG picture"},
        {"cut.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20),
         "is not a JPEG picture"},
        {"jpeg.webp", jpeg, "is not a WebP picture"},
        {"jpeg.gif", jpeg, "is not a GIF picture"},
        {"empty-screen.gif", testing_support::gif_claiming(0, 5), "of no pixels"},
        {"text.bmp", std::vector<std::uint8_t>(64, 'x'), "BMP"},
        {"picture.tiff", jpeg, "is not a supported picture file"},
    };
    for (const auto& c : cases) {
        const auto header = header_of(dir, c.name, c.bytes);
        ASSERT_FALSE(header.has_value()) << c.name;
        // Containment rather than equality, so the message may carry the path or other detail
        // around the fragment.
        EXPECT_NE(header.error().find(c.says), std::string::npos)
            << c.name << ": " << header.error();
    }
}

}  // namespace
}  // namespace tess
