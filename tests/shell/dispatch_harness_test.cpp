// The harness protocol: events, then one "ok"/"err" line; exit status; --serve;
// and one serving process that keeps answering after each bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../common/process_status.hpp"
#include "../common/temp_dir.hpp"
#include "harness_fixtures.hpp"
#include "serve_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tess::testing_support::conversion_args;
using tess::testing_support::err_line;
using tess::testing_support::ServeSession;
using tess::testing_support::TempDir;

struct HarnessRun {
    int status = -1;
    std::string out;
};

// Runs the harness with `input` on standard input.
HarnessRun run_harness(const std::string& args, const std::string& input) {
    // The temporary folder lasts until the function returns, after pclose has waited for the
    // harness, so the input file exists for the whole run.
    const TempDir dir;
    const auto in_path = dir.path / "in";
    // The input goes through a file and a shell redirection so that popen only has to read; the
    // harness sees end of input right after the last byte.
    std::ofstream(in_path, std::ios::binary) << input;
    // Standard error is discarded, so `out` holds only the protocol lines written to standard
    // output.
    const std::string cmd =
        std::string(TESSALINE_DISPATCH) + " " + args + " < " + in_path.string() + " 2>/dev/null";
    HarnessRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    // pclose waits for the shell and returns a wait status, not an exit code.
    const int status = ::pclose(pipe);
    // A run ended by a signal has no exit code and is recorded as -1, which none of the expected
    // statuses match.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// One-shot mode: the command name is the argument and its JSON arguments come on standard input. A
// refused command answers one "err" line and exits with status 1.
TEST(Harness, OneCommandAndItsExitStatus) {
    const HarnessRun unknown = run_harness("nope", "{}");
    EXPECT_EQ(unknown.status, 1);
    // rfind with a start position of 0 can only match at the beginning, so this checks that the
    // reply starts with `err "`.
    EXPECT_EQ(unknown.out.rfind("err \"", 0), 0u) << unknown.out;
    EXPECT_NE(unknown.out.find("nope"), std::string::npos);

    // A number where a path string is expected: the reply names the argument between backticks.
    const HarnessRun bad = run_harness("run_conversion", R"({"inputPath": 3})");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("`inputPath`"), std::string::npos) << bad.out;

    const HarnessRun dialog = run_harness("open_image", "{}");
    EXPECT_EQ(dialog.status, 1) << "no window: dialogs answer err";
    EXPECT_EQ(dialog.out.rfind("err ", 0), 0u) << dialog.out;
}

// In serve mode each input line is "name json" and gets its own answer. The process exits with 0
// even though every request here fails.
TEST(Harness, ServeAnswersEachLineInOrder) {
    // For a missing input file the conversion sends its first progress event before it fails, so
    // that request answers two lines. The expected total is four: err, event, err, err.
    const std::string missing = conversion_args("/nonexistent/x.png", 8, 8);
    const HarnessRun r =
        run_harness("--serve", "nope {}\nrun_conversion " + missing + "\nrun_conversion [\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits the output on '\n'; text after the last newline is not counted as a line.
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("err ", 0), 0u);
    EXPECT_EQ(lines[1],
              R"(event conversion-progress {"percent":5,"stage":"Chargement de l'image..."})");
    EXPECT_EQ(lines[2].rfind("err ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("err ", 0), 0u) << "malformed JSON is refused, serving goes on";
}

// The percents of a request's event lines.
std::vector<int> event_percents(const std::vector<std::string>& lines) {
    // Collects the percents from the request's progress events, in arrival order; other lines, the
    // reply included, are skipped.
    std::vector<int> out;
    for (const std::string& line : lines) {
        if (line.starts_with("event conversion-progress "))
            out.push_back(json::parse(line.substr(26)).at("percent").get<int>());
    }
    return out;
}

// Export arguments with one two-colour palette, two tile map entries and two non-empty flags. Only
// the picture and the BAT size vary between callers.
std::string export_args(const std::vector<std::uint8_t>& png, std::uint32_t bat_width,
                        std::uint32_t bat_height) {
    return json{{"imageData", png},
                {"palettes", json::array({json::array({"#000000", "#FFFFFF"})})},
                {"tilePaletteMap", {0, 0}},
                {"emptyTiles", {false, false}},
                {"vramBaseAddress", 16384},
                {"batBigEndian", false},
                {"palBigEndian", false},
                {"tilesBigEndian", false},
                {"batWidth", bat_width},
                {"batHeight", bat_height},
                {"offsetX", 0},
                {"offsetY", 0}}
        .dump();
}

// `tiles_bytes` sets the size of the tiles data alone, while BAT and palette stay one byte each.
// The kill test uses it to make a single write large.
std::string save_binaries_args(const std::string& base_path, std::size_t tiles_bytes = 1,
                               std::uint8_t value = 1) {
    return json{{"basePath", base_path},
                {"batData", {value}},
                {"tilesData", std::vector<std::uint8_t>(tiles_bytes, value)},
                {"palData", {value}}}
        .dump();
}

std::string report_args(const std::string& base_path, const std::vector<std::uint8_t>& png) {
    // Report arguments with empty palettes and tile map; only the base path and the picture vary.
    return json{{"basePath", base_path},
                {"imageData", png},
                {"palettes", json::array()},
                {"tilePaletteMap", json::array()},
                {"tileCount", 0},
                {"uniqueTileCount", 1},
                {"vramBaseAddress", 0},
                {"settings", json::object()}}
        .dump();
}

// Each test gets its own temporary folder and a 64 x 48 photo-like PNG, `good`, used to check that
// the serving process still works.
class ServeProcess : public ::testing::Test {
  protected:
    TempDir dir;
    std::string good = dir / "good.png";

    // A failed write stops the test here, before any session starts.
    void SetUp() override {
        ASSERT_TRUE(tess::testing_support::write_photo_like_png(good, 64, 48));
    }

    // A small conversion that must still succeed.
    void expect_still_serving(ServeSession& serve, const std::string& after) {
        // The same request after every bad input must give the full set of eight progress events
        // and an ok reply carrying a preview. This shows that a refusal leaves the process able to
        // finish the whole pipeline.
        const auto lines = serve.request("run_conversion", conversion_args(good, 32, 16));
        ASSERT_FALSE(lines.empty()) << "after " << after;
        EXPECT_TRUE(lines.back().starts_with("ok {\"preview_base64\":")) << "after " << after;
        EXPECT_EQ(event_percents(lines), (std::vector<int>{5, 15, 25, 35, 50, 70, 90, 100}));
    }
};

TEST_F(ServeProcess, AnswersEachBadInputAndGoesOn) {
    // Zero-byte files: these must be refused with "is empty" rather than handed to a decoder.
    for (const char* name : {"empty.gif", "empty.webp"}) std::ofstream(dir.path / name);
    // /dev/zero is not a regular file and has no end, so reading it would never finish; it must be
    // refused before any read.
    fs::create_symlink("/dev/zero", dir.path / "zero.gif");
    // Opening a FIFO with no writer for reading blocks, so these have to be refused as not regular
    // files for the request to return quickly.
    for (const char* name : {"fifo.png", "fifo.bmp", "fifo.jpg"})
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
    const auto png = tess::encode_png(tess::Picture(16, 8));
    ASSERT_TRUE(png);

    using namespace std::string_literals;
    // The `s` suffix makes the literal a std::string with its embedded NUL kept; a plain literal
    // would end at the NUL and leave a valid path.
    const std::string nul_path = dir / "data.bin" + "\0.png"s;
    const std::string not_regular = "\" is not a regular file";
    const std::string bat_too_large = "BAT too large: 0x4294967295 cells (at most 16777216)";
    // `name` labels the case in failure output through SCOPED_TRACE. `reply` is the exact last
    // line expected for it.
    const struct Case {
        std::string name, command, args, reply;
    } cases[] = {
        {"zero-byte gif", "run_conversion", conversion_args(dir / "empty.gif", 16, 16),
         err_line("\"" + dir / "empty.gif" + "\" is empty")},
        {"zero-byte webp", "run_conversion", conversion_args(dir / "empty.webp", 16, 16),
         err_line("\"" + dir / "empty.webp" + "\" is empty")},
        {"gif linked to /dev/zero", "run_conversion", conversion_args(dir / "zero.gif", 16, 16),
         err_line("\"" + dir / "zero.gif" + not_regular)},
        {"FIFO png", "run_conversion", conversion_args(dir / "fifo.png", 16, 16),
         err_line("\"" + dir / "fifo.png" + not_regular)},
        {"FIFO bmp", "run_conversion", conversion_args(dir / "fifo.bmp", 16, 16),
         err_line("\"" + dir / "fifo.bmp" + not_regular)},
        {"FIFO jpg", "run_conversion", conversion_args(dir / "fifo.jpg", 16, 16),
         err_line("\"" + dir / "fifo.jpg" + not_regular)},
        {"NUL in the path", "run_conversion", conversion_args(nul_path, 16, 16),
         err_line("Invalid path: it contains a NUL character")},
        {"assembler BAT 0 x 4294967295", "export_plain_text", export_args(*png, 0, 0xFFFFFFFF),
         err_line(bat_too_large)},
        {"assembler BAT 0 x 100000000", "export_plain_text", export_args(*png, 0, 100000000),
         err_line("BAT too large: 0x100000000 cells (at most 16777216)")},
        {"binary BAT 0 x 4294967295", "export_binaries", export_args(*png, 0, 0xFFFFFFFF),
         err_line(bat_too_large)},
        {"NUL in an export path", "save_binaries_to_disk",
         save_binaries_args(dir / "x" + "\0/../y.bin"s),
         err_line("Invalid path: it contains a NUL character")},
        {"NUL in a report path", "save_html_report", report_args(dir / "r.html" + "\0"s, *png),
         err_line("Invalid path: it contains a NUL character")},
        // Links planted in export folders: each file takes the link's place.
        {"a link at export.bat to a file outside, a dangling one at export.tiles",
         "save_binaries_to_disk", save_binaries_args(dir / "export.bin"), "ok null"},
        {"a link at rapport.html to a file outside", "save_html_report",
         report_args(dir / "rapport.html", *png), "ok null"},
    };
    // The links are planted before the session starts. Exports write into a folder named after the
    // base path's stem, such as export/export.bat for export.bin.
    std::ofstream(dir.path / "victim.txt") << "keep me";
    for (const char* folder : {"export", "rapport"}) fs::create_directories(dir.path / folder);
    fs::create_symlink(dir.path / "victim.txt", dir.path / "export/export.bat");
    // A dangling link: following it would create made_outside, which is checked below.
    fs::create_symlink(dir.path / "made_outside", dir.path / "export/export.tiles");
    fs::create_symlink(dir.path / "victim.txt", dir.path / "rapport/rapport.html");

    // The temporary folder is handed to the session; the comment further down calls it the
    // process's TMPDIR, where the clustering log is written.
    ServeSession serve(dir.path.string(), dir / "stderr.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // The 20 s wait makes a hung request fail instead of blocking the suite. The tighter 10 s
        // check below separates a slow refusal from a hang.
        const auto lines = serve.request(c.command, c.args, 20s);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.reply);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a refusal should be quick";
        // After each case, a full conversion on the same process shows it is still serving.
        expect_still_serving(serve, c.name);
    }

    // After all the cases, the planted links were neither followed nor left in place: the target
    // keeps its text, nothing was created at the dangling target, and each link was replaced by a
    // regular file.
    EXPECT_EQ(tess::testing_support::read_text(dir.path / "victim.txt"), "keep me");
    EXPECT_FALSE(fs::exists(dir.path / "made_outside"));
    for (const char* file : {"export/export.bat", "export/export.tiles", "rapport/rapport.html"})
        EXPECT_FALSE(fs::is_symlink(dir.path / file)) << file;

    // The target size is refused at the PNG step, after the events up to 90.
    const auto zero_wide = serve.request("run_conversion", conversion_args(good, 0, 16));
    ASSERT_FALSE(zero_wide.empty());
    EXPECT_EQ(zero_wide.back(), err_line("Cannot encode a 0 x 16 picture as PNG: both sides must "
                                         "be at least 1 pixel"));
    EXPECT_EQ(event_percents(zero_wide), (std::vector<int>{5, 15, 25, 35, 50, 70, 90}));
    expect_still_serving(serve, "a 0 x 16 target");

    // The clustering log in the process's TMPDIR: a planted link is not
    // followed, and a FIFO there does not hold the conversion up.
    const fs::path log = dir.path / "tessaline_clustering.log";
    // The text is written again so the check after the link test does not depend on the earlier
    // cases.
    std::ofstream(dir.path / "victim.txt") << "keep me";
    fs::remove(log);  // the earlier conversions wrote it
    // The next conversion writes its log at this path; the target must stay unchanged.
    fs::create_symlink(dir.path / "victim.txt", log);
    expect_still_serving(serve, "a link planted as the clustering log");
    EXPECT_EQ(tess::testing_support::read_text(dir.path / "victim.txt"), "keep me");
    fs::remove(log);
    // A FIFO at the log path would block an open for writing with no reader. The conversion must
    // still finish with all its events.
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    expect_still_serving(serve, "a FIFO planted as the clustering log");
}

TEST_F(ServeProcess, EventsArriveWhileTheConversionRuns) {
    // Large enough that decoding takes a while after the first event.
    const std::string large = dir / "large.png";
    ASSERT_TRUE(tess::testing_support::write_photo_like_png(large, 2400, 1800));
    // `send` and `read_line` are used instead of `request` so the first event can be read before
    // the reply exists.
    ServeSession serve(dir.path.string(), dir / "stderr.txt");
    serve.send("run_conversion", conversion_args(large, 256, 256));
    // A 2400 x 1800 source keeps the decoding running after the first event, so an early event
    // line shows that events are streamed.
    const auto first = serve.read_line(60s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              R"(event conversion-progress {"percent":5,"stage":"Chargement de l'image..."})");
    // Whatever is already buffered right after the first event must not contain the ok reply. That
    // would mean the events were held back until the end.
    EXPECT_EQ(serve.available_now().find("\nok "), std::string::npos)
        << "the reply came with the first event: events are held back";
    EXPECT_FALSE(serve.available_now().starts_with("ok "));
    std::optional<std::string> line;
    // Skips the remaining event lines; the loop ends on the first other line, or on an empty
    // result when nothing comes within 60 s.
    while ((line = serve.read_line(60s)) && line->starts_with("event ")) {
    }
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("ok ")) << *line;
}

// A file size limit makes the system end the process midway through writing a
// file, as a kill would: the earlier export stays as it was, since no new file
// replaces its own before all of them are whole.
TEST_F(ServeProcess, KilledDuringAnExportLeavesEachFileWhole) {
    ServeSession serve(dir.path.string(), dir / "stderr.txt");
    const std::string chosen = dir / "export.bin";
    // A first export with 100 tile bytes of value 1 puts known files in export/ before the limit
    // is set.
    const auto first = serve.request("save_binaries_to_disk", save_binaries_args(chosen, 100, 1));
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back(), "ok null");
    // A 50000-byte file size limit. The 200000-byte tiles write goes past it, and the kernel then
    // sends SIGXFSZ, whose default action ends the process.
    const rlimit limit{50000, 50000};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    serve.send("save_binaries_to_disk", save_binaries_args(chosen, 200000, 2));
    // An empty result means the process ended before it answered.
    EXPECT_FALSE(serve.read_line(20s)) << "the process ended without an answer";
    using Bytes = std::vector<std::uint8_t>;
    using tess::testing_support::read_bytes;
    // All three files still hold the first export: one byte of 1, a hundred bytes of 1, and one
    // byte of 1. None of the value-2 data replaced them.
    EXPECT_EQ(read_bytes(dir.path / "export/export.bat"), Bytes{1});
    EXPECT_EQ(read_bytes(dir.path / "export/export.tiles"), Bytes(100, 1));
    EXPECT_EQ(read_bytes(dir.path / "export/export.pal"), Bytes{1});
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer. The macro only gates the skip below.
#define TESS_UNDER_ASAN 1
#endif

TEST_F(ServeProcess, RunningOutOfMemoryIsAnAnswer) {
#ifdef TESS_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer reserves terabytes of address space: no limit fits";
#endif
    const auto png = tess::encode_png(tess::Picture(16, 8));
    ASSERT_TRUE(png);
    ServeSession serve(dir.path.string(), dir / "stderr.txt");
    // The assertions inside the lambda return only from the lambda, not from the test.
    const auto small_export = [&] {
        const auto lines = serve.request("export_plain_text", export_args(*png, 32, 32));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("ok {\"plain_text\":")) << lines.back().substr(0, 200);
    };
    // Every thread an export needs is started before the limit.
    small_export();
    // Room for ordinary requests, not for the 100 MB assembler text of a
    // 4096 x 4096 BAT.
    const std::uint64_t peak_kb = tess::testing_support::status_kib("VmPeak", serve.pid());
    ASSERT_GT(peak_kb, 0u);
    const rlimit limit{(peak_kb + 200 * 1024) * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_AS, &limit, nullptr), 0);

    // A 4096 x 4096 BAT export needs more than that headroom. The allocation failure has to come
    // back as an err line naming the command.
    const auto lines = serve.request("export_plain_text", export_args(*png, 4096, 4096));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), err_line("Not enough memory to run export_plain_text"));
    // A small export after the failure shows the process recovered.
    small_export();
}

}  // namespace
