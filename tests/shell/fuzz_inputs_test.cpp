// Replays the inputs kept under fixtures/fuzz/ (earlier findings and the seeds
// of the fuzz targets) through the fuzz targets' own bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/fuzz_targets.hpp"
#include "../common/temp_dir.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Reads every file under the fixtures' fuzz/<target> directory as raw bytes and passes each one to
// `body` as a pointer and a size. SCOPED_TRACE names the file in any failure that the body
// reports.
template <class Body>
void replay(const std::string& target, Body body) {
    const fs::path dir = fs::path(TESSALINE_FIXTURES) / "fuzz" / target;
    // ASSERT_TRUE here returns only from replay; the test itself goes on.
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int inputs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // istreambuf_iterator copies every byte, whitespace included. An empty file gives size 0.
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        body(bytes.data(), bytes.size());
        ++inputs;
    }
    // Keeps an empty or misnamed directory from passing with nothing replayed.
    EXPECT_GT(inputs, 0);
}

TEST(FuzzInputs, ColorText) {
    replay("color_text", fuzz::color_text);
}

TEST(FuzzInputs, PictureDecoding) {
    replay("picture_decoding", fuzz::picture_decoding);
}

TEST(FuzzInputs, CommandArgs) {
    const testing_support::TempDir scratch;
    // The command target's standard error is captured and dropped so that it does not flood the
    // test log. Each input works inside the scratch directory.
    testing::internal::CaptureStderr();
    replay("command_args", [&](const std::uint8_t* data, std::size_t size) {
        fuzz::command_args(data, size, scratch.path.string());
    });
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tess
