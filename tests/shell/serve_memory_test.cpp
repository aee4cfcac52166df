// A long session in one serving process: resident memory levels off instead of
// creeping up conversion after conversion.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../common/process_status.hpp"
#include "../common/temp_dir.hpp"
#include "harness_fixtures.hpp"
#include "serve_session.hpp"

namespace {

using tess::testing_support::conversion_args;
using tess::testing_support::ServeSession;
using tess::testing_support::TempDir;

std::uint64_t resident_kb(pid_t pid) {
    return tess::testing_support::status_kib("VmRSS", pid);
}

TEST(ServeMemory, ThreeHundredConversionsStayWithinAFifthOfTheTenth) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator holds freed blocks in quarantine by design, so
    // resident memory there says nothing about the program's own.
    GTEST_SKIP() << "resident memory under the address sanitizer is the sanitizer's";
#endif
    TempDir dir;
    // A photo of this size decodes into blocks of several megabytes on the
    // library's worker threads, where a creep shows within a few hundred requests.
    const std::string photo = dir / "photo.png";
    ASSERT_TRUE(tess::testing_support::write_photo_like_png(photo, 1280, 960));
    ServeSession serve(dir.path.string(), dir / "stderr.txt");
    const std::string args = conversion_args(photo, 256, 256, "floyd");

    std::uint64_t after_ten = 0, highest = 0;
    for (int i = 1; i <= 300; ++i) {
        const auto lines = serve.request("run_conversion", args);
        ASSERT_FALSE(lines.empty()) << "conversion " << i;
        ASSERT_TRUE(lines.back().starts_with("ok ")) << lines.back();
        const std::uint64_t kb = resident_kb(serve.pid());
        ASSERT_GT(kb, 0u);
        if (i == 10) after_ten = kb;
        if (i > 10) highest = std::max(highest, kb);
    }
    EXPECT_LE(highest, after_ten * 6 / 5)
        << "resident " << after_ten << " kB after ten conversions, up to " << highest
        << " kB later";
}

}  // namespace
