// run_conversion over files that a careless user, a failed download or a hostile
// neighbour leaves behind: each gets its text, nothing blocks, nothing aborts.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "../common/bmp_writer.hpp"
#include "../common/conversion_request.hpp"
#include "../common/picture_headers.hpp"
#include "../common/pictures.hpp"
#include "../common/process_status.hpp"
#include "../common/temp_dir.hpp"
#include "engine/conversion.hpp"
#include "engine/image_io.hpp"
#include "watchdog.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

using testing_support::read_text;

// Every test gets its own TMPDIR, where the clustering log goes.
class PictureFileChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        files_ = tmp_ / "files";
        fs::create_directories(files_);
        Picture p(24, 16);
        for (std::size_t i = 0; i < p.rgba.size(); ++i)
            p.rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
        const auto png = encode_png(p);
        ASSERT_TRUE(png);
        good_ = (files_ / "good.png").string();
        std::ofstream(good_, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    }
    // The clustering log lands directly in the per-test TMPDIR, not beside the picture, so each
    // test checks or clears it here.
    fs::path log_path() const { return tmp_ / "tessaline_clustering.log"; }
    // Writes raw bytes under files_, replacing any file of that name.
    void write(const char* name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(files_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    // One conversion's outcome together with every progress event it reported, as (percent, stage)
    // pairs in order.
    struct Run {
        std::expected<ConversionResult, std::string> result;
        std::vector<std::pair<int, std::string>> events;
    };
    // Defaults ask for a 16 x 16 stretched output; tests change the size or fit mode only where
    // the case needs it.
    static Run convert(const std::string& path, std::uint32_t w = 16, std::uint32_t h = 16,
                       bool keep_ratio = false) {
        ConversionSettings s = testing_support::conversion_settings(path, w, h);
        s.keep_ratio = keep_ratio;
        Run r;
        r.result = run_conversion(
            [&](const ProgressEvent& e) { r.events.emplace_back(e.percent, e.stage); }, s);
        return r;
    }

    // The events of a conversion that succeeds, from the first n.
    std::vector<std::pair<int, std::string>> first_events(std::size_t n) const {
        const Run r = convert(good_);
        // A successful conversion of good.png reports 8 events, which the other tests use as the
        // full count.
        EXPECT_EQ(r.events.size(), 8u);
        return {r.events.begin(), r.events.begin() + static_cast<std::ptrdiff_t>(n)};
    }

    // tmpdir_ is declared before tmp_, so it is built first and tmp_ can copy its path in the
    // member initializer.
    const testing_support::TmpdirHere tmpdir_;
    const fs::path tmp_ = tmpdir_.dir.path;
    fs::path files_;
    std::string good_;
};

TEST_F(PictureFileChecks, FilesThatAreNotPicturesAreRefusedWithoutBlocking) {
    const Watchdog watchdog(60);  // a FIFO that blocks ends the program here
    for (const char* name : {"empty.gif", "empty.webp", "empty.png", "empty.jpg", "empty.bmp"})
        std::ofstream(files_ / name);
    for (const char* name : {"fifo.png", "fifo.bmp", "fifo.jpg", "fifo.gif"})
        ASSERT_EQ(::mkfifo((files_ / name).c_str(), 0600), 0);
    for (const char* name : {"zero.gif", "zero.webp", "zero.png", "zero.bmp"})
        fs::create_symlink("/dev/zero", files_ / name);
    fs::create_directories(files_ / "folder.jpg");
    // The link target missing.png is never created, so following the link fails with ENOENT.
    fs::create_symlink(files_ / "missing.png", files_ / "dangling.png");
    // Within the pixel limit, but a side that would cost the resampler gigabytes
    // and minutes: a run-length BMP of no pixels, PNGs whose header claims it.
    for (const auto& [name, w, h] :
         {std::tuple{"row.bmp", 134217728u, 1u}, std::tuple{"column.bmp", 1u, 134217728u},
          std::tuple{"just-over.bmp", 65536u, 2u}}) {
        testing_support::BmpLayout s;
        s.width = w, s.height = h, s.bits = 8, s.compression = 1;  // BI_RLE8
        s.palette = {{0, 0, 0}}, s.colors_used = 1;
        write(name, testing_support::bmp_file(s, {0, 1}));  // end of picture
    }
    const auto png = encode_png(Picture(4, 4));
    ASSERT_TRUE(png);
    // Same PNG bytes, but the header claims 10000000 x 13, past the 65535-a-side limit while each
    // file stays only a few bytes.
    write("wide.png", testing_support::png_claiming(*png, 10000000, 13));
    write("tall.png", testing_support::png_claiming(*png, 13, 10000000));

    const auto at = [&](const char* name) { return (files_ / name).string(); };
    const auto quoted = [&](const char* name, const char* what) {
        // Gives the form the code reports for these cases, such as "<dir>/empty.gif" is empty,
        // with only the path in quotes.
        return "\"" + at(name) + "\" " + what;
    };
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {at("empty.gif"), quoted("empty.gif", "is empty")},
        {at("empty.webp"), quoted("empty.webp", "is empty")},
        {at("empty.png"), quoted("empty.png", "is empty")},
        {at("empty.jpg"), quoted("empty.jpg", "is empty")},
        {at("empty.bmp"), quoted("empty.bmp", "is empty")},
        {at("fifo.png"), quoted("fifo.png", "is not a regular file")},
        {at("fifo.bmp"), quoted("fifo.bmp", "is not a regular file")},
        {at("fifo.jpg"), quoted("fifo.jpg", "is not a regular file")},
        {at("fifo.gif"), quoted("fifo.gif", "is not a regular file")},
        {at("zero.gif"), quoted("zero.gif", "is not a regular file")},
        {at("zero.webp"), quoted("zero.webp", "is not a regular file")},
        {at("zero.png"), quoted("zero.png", "is not a regular file")},
        {at("zero.bmp"), quoted("zero.bmp", "is not a regular file")},
        {at("folder.jpg"), quoted("folder.jpg", "is not a regular file")},
        {at("dangling.png"),
         at("dangling.png") + ": unable to open for read\nunix error: No such file or directory"},
        {at("missing.bmp"),
         at("missing.bmp") + ": unable to open for read\nunix error: No such file or directory"},
        {good_ + std::string(1, '\0') + ".bmp", "Invalid path: it contains a NUL character"},
        {std::string("data.bin\0.png", 13), "Invalid path: it contains a NUL character"},
        {at("row.bmp"), "Picture too large: 134217728 x 1 pixels (at most 65535 pixels a side)"},
        {at("column.bmp"), "Picture too large: 1 x 134217728 pixels (at most 65535 pixels a side)"},
        {at("just-over.bmp"), "Picture too large: 65536 x 2 pixels (at most 65535 pixels a side)"},
        {at("wide.png"), "Picture too large: 10000000 x 13 pixels (at most 65535 pixels a side)"},
        {at("tall.png"), "Picture too large: 13 x 10000000 pixels (at most 65535 pixels a side)"},
    };
    // The one event every refused file must still emit; taking it runs a successful conversion,
    // which writes the log, so the log is removed right after.
    const auto first = first_events(1);
    fs::remove(log_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Run r = convert(c.path);
        // ASSERT stops the loop before error() is called on a result that holds a value.
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error(), c.error);
        EXPECT_EQ(r.events, first);
        // A file refused before decoding must leave no clustering log behind.
        EXPECT_FALSE(fs::exists(log_path()));
    }
    // A good picture still converts in the same process, and so does the
    // longest side taken.
    EXPECT_TRUE(convert(good_).result);
    // Only width and height are set; the rest of the layout keeps the BmpLayout defaults, unlike
    // the RLE8 cases above.
    testing_support::BmpLayout longest;
    longest.width = 65535, longest.height = 2;
    write("longest.bmp", testing_support::bmp_file(
                             longest, testing_support::stored_rows(longest, [](auto x, auto y) {
                                 return x * 0x010305 + y * 0x7F;
                             })));
    // 65535 x 2 is the largest side accepted; fitted into 64 x 16 with keep_ratio, it must still
    // pass all 8 stages.
    const Run r = convert(at("longest.bmp"), 64, 16, true);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.events.size(), 8u);
}

TEST_F(PictureFileChecks, PicturesTooLargeToDecodeAreRefusedFromTheirHeader) {
    // A few bytes each, claiming what a decoder holding the whole picture
    // would hold beyond the budget.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"screen.gif", testing_support::gif_claiming(16384, 8192),
         "16384 x 8192 pixels of GIF need 513 MiB to decode (at most 512 MiB)"},
        {"lossless.webp", testing_support::webp_claiming(11585, 11585),
         "11585 x 11585 pixels of WebP need 1024 MiB to decode (at most 512 MiB)"},
        {"interlaced16.png",
         testing_support::png_claiming(testing_support::small_file(".png[interlace]", true), 11585,
                                       11585),
         "11585 x 11585 pixels of interlaced PNG need 768 MiB to decode (at most 512 MiB)"},
        {"progressive.jpg",
         testing_support::jpeg_claiming(
             testing_support::small_file(".jpg[interlace,subsample-mode=off]"), 11585, 11585),
         "11585 x 11585 pixels of progressive JPEG need 768 MiB to decode (at most 512 MiB)"},
    };
    const auto first = first_events(1);
    fs::remove(log_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = files_ / c.name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        // Each header-only file is refused before any pixels are decoded, so the failure comes
        // with just the first event, as in the test above.
        const Run r = convert(file.string());
        ASSERT_FALSE(r.result);
        // The shared prefix matches the side-limit errors of the previous test; only the budget
        // text after it varies.
        EXPECT_EQ(r.result.error(), std::string("Picture too large: ") + c.error);
        EXPECT_EQ(r.events, first);
        EXPECT_FALSE(fs::exists(log_path()));
    }
}

TEST_F(PictureFileChecks, AGifBeyondTheAddressSpaceLeftIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the failed allocation would abort rather than return null, so the
    // path under test cannot be reached.
    GTEST_SKIP() << "the sanitizer's allocator aborts where malloc would return null";
#endif
    // Within the budget, but the library would abort when it fails to get the
    // frame: the room is asked for first.
    const fs::path file = files_ / "screen.gif";
    const auto bytes = testing_support::gif_claiming(11000, 11000);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // A successful conversion runs before the address space is limited, so whatever it sets up
    // once is already in place.
    ASSERT_TRUE(convert(good_).result);  // the library's threads exist already
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    // Current virtual size in KiB; multiplying by 1024 below turns it into the bytes rlimit
    // expects.
    const std::uint64_t used_kb = testing_support::status_kib("VmSize");
    ASSERT_GT(used_kb, 0u);
    rlimit limited = before;
    // For example, 300000 KiB in use gives (300000 + 204800) * 1024 = 516915200 bytes as the new
    // soft limit; the hard limit is left as it was.
    limited.rlim_cur = (used_kb + 200 * 1024) * 1024;  // 200 MiB more than now
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    const Run r = convert(file.string());
    // The limit is restored before any ASSERT can return early, so a failure here does not leave
    // later tests starved of address space.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(),
              "Not enough memory to decode 11000 x 11000 pixels of GIF (462 MiB)");
    // After the refused GIF and the restored limit, the same process must still convert normally.
    EXPECT_TRUE(convert(good_).result);
}

TEST_F(PictureFileChecks, AZeroSideFailsAtThePngStepAfterTheLog) {
    // Seven of the eight success events, the last at 90 percent: a zero side passes every step up
    // to the PNG encoding that follows the log.
    const auto up_to_90 = first_events(7);
    ASSERT_EQ(up_to_90.back().first, 90);
    for (const auto& [w, h] : {std::pair{0u, 16u}, std::pair{16u, 0u}, std::pair{0u, 0u}}) {
        for (const bool keep_ratio : {false, true}) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) +
                         (keep_ratio ? " fitted" : " stretched"));
            fs::remove(log_path());
            // stderr is captured to show that the only output is the log notice, even though
            // encoding fails afterwards.
            testing::internal::CaptureStderr();
            const Run r = convert(good_, w, h, keep_ratio);
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(), "Cannot encode a " + std::to_string(w) + " x " +
                                            std::to_string(h) +
                                            " picture as PNG: both sides must be at least 1 pixel");
            EXPECT_EQ(r.events, up_to_90);
            // Unlike refused input files, this failure comes after the log was written, so the
            // file exists.
            EXPECT_TRUE(fs::is_regular_file(log_path()));
            // Nothing from the library on standard error, only our own line.
            EXPECT_EQ(err, "Clustering log written to: \"" + log_path().string() + "\"\n");
        }
    }
}

TEST_F(PictureFileChecks, APlantedLogIsNeverFollowedNorWaitedOn) {
    // Opening a planted FIFO for writing would block with no reader; the watchdog ends the program
    // if that happens.
    const Watchdog watchdog(60);
    const fs::path target = files_ / "precious.txt";
    std::ofstream(target) << "keep";
    struct Case {
        const char* name;
        // The captureless lambdas below convert to this plain function pointer.
        void (*plant)(const fs::path& log, const fs::path& target);
    };
    const Case cases[] = {
        {"symlink to a file",
         [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }},
        {"dangling symlink",
         [](const fs::path& log, const fs::path& target) {
             fs::create_symlink(target.parent_path() / "created-by-the-log", log);
         }},
        {"FIFO", [](const fs::path& log, const fs::path&) { ::mkfifo(log.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each plant needs a free path: create_symlink throws and mkfifo fails if the log from the
        // previous case is still there.
        fs::remove(log_path());
        c.plant(log_path(), target);
        testing::internal::CaptureStderr();
        const Run r = convert(good_);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.result) << r.result.error();
        EXPECT_EQ(r.events.size(), 8u);
        // The first line: the tile encoder's one-time diagnostic may follow.
        EXPECT_EQ(
            err.substr(0, err.find('\n') + 1),
            "Clustering log not written: \"" + log_path().string() + "\" is not a regular file\n");
        EXPECT_EQ(read_text(target), "keep");
        EXPECT_FALSE(fs::exists(files_ / "created-by-the-log"));
    }
    // With the path free again the log is written as before.
    fs::remove(log_path());
    ASSERT_TRUE(convert(good_).result);
    // The header line shows the log was really written once the path is a plain free name again.
    EXPECT_NE(read_text(log_path()).find("=== CLUSTERING LOG ==="), std::string::npos);
}

TEST_F(PictureFileChecks, ABmpConversionCreatesNoTemporaryFile) {
    // ImageMagick would keep this picture's pixel cache on disk in TMPDIR, as
    // it does for any large one, should BMP decoding ever go through it again.
    setenv("MAGICK_AREA_LIMIT", "1KP", 1);
    testing_support::BmpLayout s;
    s.width = 600, s.height = 400;
    const auto bytes = testing_support::bmp_file(
        s, testing_support::stored_rows(
               s, [](auto x, auto y) { return x * 0x010203 + y * 0x030201; }));
    const fs::path bmp = files_ / "large.bmp";
    std::ofstream(bmp, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Watch every creation in TMPDIR while the picture is decoded.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const Run r = convert(bmp.string(), 256, 192);
    // Unset before the assertion so a failure here does not leave the limit in place for later
    // tests.
    unsetenv("MAGICK_AREA_LIMIT");
    ASSERT_TRUE(r.result) << r.result.error();
    std::vector<std::string> created;
    // Aligned so the buffer can be read through inotify_event pointers.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // The log is written under a hidden name of its own, then renamed.
            const std::string_view name = e->len ? e->name : "";
            if (!name.empty() && !name.starts_with(".tessaline_clustering.log."))
                created.emplace_back(name);
            // len counts the name with its padding, so this lands on the next event header.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // IN_MOVED_TO reports the log's final name when the hidden file is renamed; any other name
    // would be a temporary file created while decoding the BMP.
    EXPECT_EQ(created, std::vector<std::string>{"tessaline_clustering.log"});
}

}  // namespace
}  // namespace tess
