// The harness protocol: events, then one "ok"/"err" line; exit status; --serve.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

struct HarnessRun {
    int status = -1;
    std::string out;
};

// Runs the harness with `input` on standard input.
HarnessRun run_harness(const std::string& args, const std::string& input) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto in_path = dir / ("tess_harness_in_" + std::to_string(::getpid()));
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string cmd = std::string(TESSALINE_DISPATCH) + " " + args + " < " +
                            in_path.string() + " 2>/dev/null";
    HarnessRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove(in_path);
    return r;
}

TEST(Harness, OneCommandAndItsExitStatus) {
    const HarnessRun unknown = run_harness("nope", "{}");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out.rfind("err \"", 0), 0u) << unknown.out;
    EXPECT_NE(unknown.out.find("nope"), std::string::npos);

    const HarnessRun bad = run_harness("run_conversion", R"({"inputPath": 3})");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("`inputPath`"), std::string::npos) << bad.out;

    const HarnessRun dialog = run_harness("open_image", "{}");
    EXPECT_EQ(dialog.status, 1) << "no window: dialogs answer err";
    EXPECT_EQ(dialog.out.rfind("err ", 0), 0u) << dialog.out;
}

TEST(Harness, ServeAnswersEachLineInOrder) {
    const std::string missing = R"({"inputPath":"/nonexistent/x.png","resizeMethod":"lanczos",)"
                                R"("paletteCount":16,"ditherMode":"none","backgroundColor":"#000000",)"
                                R"("keepRatio":false,"curveLut":[],"targetWidth":8,"targetHeight":8,)"
                                R"("useDitherMask":false,"ditherMask":[],"maskWidth":0,"maskHeight":0,)"
                                R"("paletteGroupConstraints":[],"seed":1})";
    const HarnessRun r = run_harness("--serve", "nope {}\nrun_conversion " + missing + "\nrun_conversion [\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("err ", 0), 0u);
    EXPECT_EQ(lines[1],
              R"(event conversion-progress {"percent":5,"stage":"Chargement de l'image..."})");
    EXPECT_EQ(lines[2].rfind("err ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("err ", 0), 0u) << "malformed JSON is refused, serving goes on";
}

}  // namespace
