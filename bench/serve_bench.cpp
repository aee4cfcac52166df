// A long-lived process's conversion: 60 mixed conversions first (pictures of
// several formats and sizes, every filter and dither mode), then the reference
// conversion, a 4000x3000 JPEG to 1024x512 (fitted, Lanczos3, 16 palettes,
// Floyd-Steinberg), timed against the JPEG codec's own decode of the same file
// and the image library's decodes of it. Prints the median time, its ratios to
// those decodes, the minor page faults per conversion and the resident memory
// after the 60 and after the rest. Then the growth from 8,192 to 32,768 and
// 65,536 tiles of the conversion and both exports.
//
//   serve_bench                      this build, in this process (getrusage)
//   serve_bench DISPATCH...          each harness in its own --serve process,
//                                    their runs interleaved (one run, side by side)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>
// clang-format on

#include "bench/photo_like.hpp"
#include "engine/image_io.hpp"
#include "shell/args_json.hpp"
#include "shell/commands.hpp"
#include "tests/common/conversion_request.hpp"

// Declared for posix_spawn, which gives each harness this process's environment, including the
// TMPDIR that main sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// MIXED warm-up conversions go to each runner before any timing. The reference conversion is then
// timed TIMED times, with the median reported.
constexpr int MIXED = 60, TIMED = 15;

// Like a plain save, but it keeps the first `bands` bands, 3 for RGB or 4 to keep alpha. The
// options are appended to the path in the image library's file-name syntax, for example
// "photo.jpg[Q=90]". Any failure ends the process.
void save(const tess::Picture& pic, const fs::path& path, int bands, const char* options) {
    VipsImage* raw =
        vips_image_new_from_memory(pic.rgba.data(), pic.rgba.size(), static_cast<int>(pic.width),
                                   static_cast<int>(pic.height), 4, VIPS_FORMAT_UCHAR);
    VipsImage* kept = nullptr;
    if (!raw || vips_extract_band(raw, &kept, 0, "n", bands, nullptr) != 0 ||
        vips_image_write_to_file(kept, (path.string() + options).c_str(), nullptr) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), vips_error_buffer());
        std::exit(1);
    }
    g_object_unref(kept);
    g_object_unref(raw);
}

struct Files {
    fs::path dir, photo;
    // Each entry is a complete JSON argument text for run_conversion.
    std::vector<std::string> mixed;  // request arguments
    std::string reference;
};

// Starts from the shared test request for the input and box. It then sets the filter, dither mode,
// ratio fitting and a non-black background, so fitting leaves visible padding.
std::string request(const fs::path& input, std::uint32_t w, std::uint32_t h, const char* filter,
                    const char* dither, bool keep_ratio) {
    nlohmann::json args = tess::testing_support::conversion_request(input.string(), w, h);
    args["resizeMethod"] = filter;
    args["ditherMode"] = dither;
    args["backgroundColor"] = "#203040";
    args["keepRatio"] = keep_ratio;
    return args.dump();
}

Files make_files() {
    Files f;
    f.dir = fs::temp_directory_path() / ("tessaline-serve-bench-" + std::to_string(getpid()));
    fs::create_directories(f.dir);
    tess::decode_image_buffer({});  // starts the image library
    f.photo = f.dir / "photo.jpg";
    save(bench::photo_like(4000, 3000), f.photo, 3, "[Q=90]");
    const fs::path png = f.dir / "medium.png", webp = f.dir / "small.webp",
                   alpha = f.dir / "alpha.png", wide = f.dir / "wide.jpg";
    save(bench::photo_like(1280, 960), png, 3, "[compression=1]");
    save(bench::photo_like(800, 600), webp, 3, "[Q=85]");
    tess::Picture a = bench::photo_like(640, 480);
    // Alpha byte i gets i/7 cut to 8 bits. It climbs from 0 to 255 and wraps every 1,792 bytes, or
    // 448 pixels, so each row has a range of transparency.
    for (std::size_t i = 3; i < a.rgba.size(); i += 4) a.rgba[i] = static_cast<std::uint8_t>(i / 7);
    save(a, alpha, 4, "[compression=1]");
    save(bench::photo_like(3000, 1000), wide, 3, "[Q=90]");
    // The reference request is also the first of the six kinds, so it runs in the warm-up too.
    f.reference = request(f.photo, 1024, 512, "lanczos", "floyd", true);
    const std::string kinds[] = {
        f.reference,
        request(png, 256, 256, "lanczos", "none", false),
        request(webp, 320, 200, "nearest", "ordered", true),
        request(alpha, 512, 256, "catmullrom", "floyd", true),
        request(wide, 1024, 512, "lanczos", "ordered", false),
        request(png, 1024, 512, "catmullrom", "floyd", true),
    };
    // 60 requests from 6 kinds taken in turn: each kind runs 10 times, in a fixed order.
    for (int i = 0; i < MIXED; ++i) f.mixed.push_back(kinds[i % std::size(kinds)]);
    return f;
}

// A plain sequential decode of the whole JPEG to memory.
double decode_to_memory_ms(const fs::path& jpeg) {
    const auto t0 = Clock::now();
    VipsImage* image =
        vips_image_new_from_file(jpeg.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    std::size_t size = 0;
    void* pixels = image ? vips_image_write_to_memory(image, &size) : nullptr;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!pixels) {
        std::fprintf(stderr, "cannot decode %s: %s\n", jpeg.c_str(), vips_error_buffer());
        std::exit(1);
    }
    g_free(pixels);
    g_object_unref(image);
    return ms;
}

// The conversion's own decode, its rows read as they come into no picture: the
// floor, without the first touch of a fresh 36 MB buffer.
double streamed_decode_ms(const fs::path& jpeg) {
    // The callback adds the first byte of each row. A total of zero is treated as a failed decode
    // as well as a reported error, since the photo has no black first column.
    const auto t0 = Clock::now();
    std::uint64_t sum = 0;
    const auto decoded = tess::decode_image_file_pixel_rows(
        jpeg.string(), {},
        [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride, std::uint32_t) {
            for (std::uint32_t i = 0; i < count; ++i) sum += rows[i * stride];
        });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!decoded || sum == 0) {
        std::fprintf(stderr, "cannot decode %s\n", jpeg.c_str());
        std::exit(1);
    }
    return ms;
}

// The image library's sequential decode, its strips read as they come and dropped.
double library_streamed_ms(const fs::path& jpeg) {
    const auto t0 = Clock::now();
    std::uint64_t sum = 0;
    // fail_on makes a decode error fail the run instead of producing a partial image.
    VipsImage* image = vips_image_new_from_file(jpeg.c_str(), "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    // vips_sink_disc hands over the image in areas. The callback adds the first byte of each row
    // of the area and returns 0 to go on.
    const auto read = [](VipsRegion* region, VipsRect* area, void* user) -> int {
        for (int y = 0; y < area->height; ++y)
            *static_cast<std::uint64_t*>(user) += *VIPS_REGION_ADDR(region, 0, area->top + y);
        return 0;
    };
    const int rc = image ? vips_sink_disc(image, read, &sum) : -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (rc != 0 || sum == 0) {
        std::fprintf(stderr, "cannot decode %s: %s\n", jpeg.c_str(), vips_error_buffer());
        std::exit(1);
    }
    g_object_unref(image);
    return ms;
}

// libjpeg-turbo alone, from the file to RGB rows that are dropped: the floor
// that no decoder in front of it can beat.
double codec_decode_ms(const fs::path& jpeg) {
    // The standard error manager sits first in Failure, so the manager pointer that libjpeg passes
    // back can be cast to the whole struct to reach the jump buffer.
    struct Failure {
        jpeg_error_mgr mgr;
        std::jmp_buf jump;
    } failure;
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&failure.mgr);
    // Replaces libjpeg's error exit, which would otherwise end the process itself, with a jump
    // back to the setjmp below.
    failure.mgr.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1);
    };
    const auto t0 = Clock::now();
    FILE* file = std::fopen(jpeg.c_str(), "rb");
    std::vector<JSAMPLE> strip;
    std::uint64_t sum = 0;
    // setjmp returns 0 now and 1 when any later libjpeg error jumps back here. In either case, or
    // for a file that cannot be opened, the benchmark stops with a message.
    if (!file || setjmp(failure.jump) != 0) {
        std::fprintf(stderr, "libjpeg-turbo cannot decode %s\n", jpeg.c_str());
        std::exit(1);
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const std::size_t row = std::size_t{info.output_width} * 3;
    // rec_outbuf_height is the number of rows the decoder prefers per call. The strip holds that
    // many RGB rows, and rows points at each.
    const auto strip_rows = static_cast<JDIMENSION>(info.rec_outbuf_height);
    strip.resize(row * strip_rows);
    std::vector<JSAMPROW> rows(strip_rows);
    for (JDIMENSION i = 0; i < strip_rows; ++i) rows[i] = strip.data() + i * row;
    // jpeg_read_scanlines may return fewer rows than asked for, so got limits the loop, and
    // output_scanline moves on by the same amount.
    while (info.output_scanline < info.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&info, rows.data(), strip_rows);
        for (JDIMENSION i = 0; i < got; ++i) sum += rows[i][0];
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (sum == 0) {
        std::fprintf(stderr, "libjpeg-turbo decoded %s to nothing\n", jpeg.c_str());
        std::exit(1);
    }
    return ms;
}

// The decode floors, the codec's own first.
struct Floors {
    // One entry per timed round for each kind of decode, all taken on the same file as the
    // conversions.
    std::vector<double> codec, library, streamed, to_memory;
    void measure(const fs::path& jpeg);
    void print() const;
    std::string ratios(double t) const;
};

// Finds the VmRSS line of the process's status file. stoull skips the spaces after the colon and
// stops at " kB", so the value is in KiB. If the line is missing, it returns 0.
std::uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
}

// A field of /proc/PID/stat, counted from 1: the tenth is what getrusage gives
// as ru_minflt, the 14th and 15th its user and system time in clock ticks.
std::uint64_t stat_field(pid_t pid, int n) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t at = text.rfind(')');
    for (int field = 2; field < n && at != std::string::npos; ++field) at = text.find(' ', at + 1);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 1));
}

// Where the conversions run: this process, or a harness process.
class Runner {
  public:
    virtual ~Runner() = default;
    virtual std::string name() const = 0;
    // The reply of a command that succeeded; a failure ends the benchmark.
    virtual std::string ask(const char* command, const std::string& args) = 0;
    // The reply is dropped. A failure never returns, because ask ends the process.
    void convert(const std::string& args) { ask("run_conversion", args); }
    virtual std::uint64_t faults() = 0;
    virtual double cpu_ms() = 0;  // user and system, every thread
    virtual std::uint64_t resident() = 0;

    // times holds the wall time of each timed reference conversion. The counters below sum the
    // timed rounds, and main divides by TIMED.
    std::vector<double> times;
    std::uint64_t faults_timed = 0, resident_after_mixed = 0;
    double cpu_timed = 0;
};

// The counters come from getrusage(RUSAGE_SELF), which covers all of this process's threads. The
// in-process decode floors are therefore counted too, unless the runner takes its before and after
// readings only around its own conversion, as main does.
class InProcess : public Runner {
  public:
    std::string name() const override { return "this process"; }
    // ok stays false unless the completion callback reports success before dispatch_command
    // returns. Either failure ends the benchmark with the command's text.
    std::string ask(const char* command, const std::string& args) override {
        bool ok = false;
        std::string text;
        tess::dispatch_command(app_, command, tess::parse_json_text(args),
                               [&](tess::CommandOutcome out) {
                                   ok = out.ok;
                                   text = std::move(out.text);
                               });
        if (!ok) {
            std::fprintf(stderr, "%s failed: %s\n", command, text.c_str());
            std::exit(1);
        }
        return text;
    }
    std::uint64_t faults() override {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<std::uint64_t>(usage.ru_minflt);
    }
    double cpu_ms() override {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        return ms(usage.ru_utime) + ms(usage.ru_stime);
    }
    std::uint64_t resident() override { return resident_kib(getpid()); }

  private:
    // One handle for the runner's whole life, so any state it keeps carries over from one
    // conversion to the next, as in a long-lived process.
    tess::AppHandle app_;
};

class Harness : public Runner {
  public:
    // Starts the program at path with --serve. Its standard input and output are tied to two
    // pipes, and its standard error goes to /dev/null. Any failure to create the pipes or start
    // the process ends the benchmark.
    explicit Harness(const std::string& path) : path_(path) {
        int in[2], out[2];
        // Close-on-exec: a later harness must not hold this one's standard input open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 in the child gives the new descriptors 0 and 1 without the close-on-exec flag. They
        // survive exec, while the original pipe ends close.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--serve"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", path.c_str());
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        // The parent keeps only the write end of the harness's input and the read end of its
        // output, wrapped as streams for line-based I/O.
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Harness() override {
        // Both streams are closed before waitpid, so the harness's standard input has reached end
        // of file when this process starts waiting for it.
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::string name() const override { return path_; }
    // Sends one line, "command args", and reads lines until one starts with "ok " or "err ". Other
    // lines are skipped. The ok payload is returned without its newline, while err ends the
    // benchmark. If the output ends before either, the reply is empty.
    std::string ask(const char* command, const std::string& args) override {
        std::fprintf(to_, "%s %s\n", command, args.c_str());
        std::fflush(to_);
        char* line = nullptr;
        std::size_t capacity = 0;
        std::string reply;
        ssize_t length;
        while ((length = getline(&line, &capacity, from_)) >= 0) {
            if (std::strncmp(line, "ok ", 3) == 0) {
                reply.assign(line + 3, static_cast<std::size_t>(length) - 3);
                if (reply.ends_with('\n')) reply.pop_back();
                break;
            }
            if (std::strncmp(line, "err ", 4) == 0) {
                std::fprintf(stderr, "%s: %s", path_.c_str(), line);
                std::exit(1);
            }
        }
        std::free(line);
        return reply;
    }
    // The child's minor faults and user and system ticks, read from /proc. Ticks become
    // milliseconds through the clock rate: for example, 25 ticks at 100 per second give 250 ms.
    std::uint64_t faults() override { return stat_field(pid_, 10); }
    double cpu_ms() override {
        return static_cast<double>(stat_field(pid_, 14) + stat_field(pid_, 15)) * 1e3 /
               static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::uint64_t resident() override { return resident_kib(pid_); }

  private:
    std::string path_;
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Takes the copy by value, since it sorts. For an even count it gives the upper of the two middle
// values, for example index 2 of 4. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The growth with the number of tiles: noise, converted at its own size with
// Floyd-Steinberg so that nearly every tile has a pattern of its own, then both
// exports of that conversion; each size's median beside the smallest's.
constexpr std::uint32_t GROWTH_SIZES[][2] = {{1024, 512}, {2048, 1024}, {2048, 2048}};
constexpr std::size_t GROWTH_STEPS = std::size(GROWTH_SIZES);
constexpr const char* GROWTH_COMMANDS[] = {"run_conversion", "export_binaries",
                                           "export_plain_text"};
constexpr std::size_t GROWTH_KINDS = std::size(GROWTH_COMMANDS);
constexpr int GROWTH_ROUNDS = 5;

// Full 8-bit noise with a fixed seed of 11 and an opaque alpha, so each size is the same from run
// to run.
tess::Picture noise(std::uint32_t w, std::uint32_t h) {
    tess::Picture pic(w, h);
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < pic.rgba.size(); ++i)
        pic.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng() >> 24);
    return pic;
}

// One size's three requests, the exports' from the conversion's reply as the
// page would send them back.
struct GrowthStep {
    std::uint64_t tiles = 0, unique = 0;
    // Indexed like GROWTH_COMMANDS: 0 is the conversion, 1 the binary export and 2 the plain-text
    // export.
    std::string args[GROWTH_KINDS];
};

// Only the first runner's conversion reply is used to build the export arguments. Every runner
// then gets identical requests. The plain-text text is taken before the byte-order flags are
// added, and the binary text after.
GrowthStep growth_step(Runner& first, const fs::path& dir, std::uint32_t w, std::uint32_t h) {
    const fs::path png = dir / ("noise-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    save(noise(w, h), png, 3, "[compression=1]");
    GrowthStep step;
    step.args[0] = request(png, w, h, "lanczos", "floyd", false);
    // The reply must hold tile_count, unique_tile_count, the base64 preview, the palettes, the map
    // and the empty-tile flags. The get calls assume they are present.
    const nlohmann::json reply = nlohmann::json::parse(first.ask(GROWTH_COMMANDS[0], step.args[0]));
    step.tiles = reply["tile_count"].get<std::uint64_t>();
    step.unique = reply["unique_tile_count"].get<std::uint64_t>();
    gsize size = 0;
    guchar* bytes = g_base64_decode(reply["preview_base64"].get<std::string>().c_str(), &size);
    nlohmann::json args{{"imageData", std::vector<std::uint8_t>(bytes, bytes + size)},
                        {"palettes", reply["palettes"]},
                        {"tilePaletteMap", reply["tile_palette_map"]},
                        {"emptyTiles", reply["empty_tiles"]},
                        {"vramBaseAddress", 0x4000},
                        {"batWidth", w / 8},
                        {"batHeight", h / 8},
                        {"offsetX", 0},
                        {"offsetY", 0}};
    g_free(bytes);
    step.args[2] = args.dump();
    args["batBigEndian"] = false;
    args["palBigEndian"] = false;
    args["tilesBigEndian"] = true;
    step.args[1] = args.dump();
    return step;
}

void report_growth(std::vector<std::unique_ptr<Runner>>& runners, const fs::path& dir) {
    std::vector<GrowthStep> steps;
    for (const auto& [w, h] : GROWTH_SIZES)
        steps.push_back(growth_step(*runners.front(), dir, w, h));
    // Wall and processor time of each runner, command and size, in turns as above.
    struct Times {
        std::vector<double> wall, cpu;
    };
    // Indexed as [runner][command][size], with one wall and one processor figure per round.
    std::vector<std::array<std::array<Times, GROWTH_STEPS>, GROWTH_KINDS>> times(runners.size());
    for (int round = 0; round < GROWTH_ROUNDS; ++round) {
        for (std::size_t s = 0; s < GROWTH_STEPS; ++s) {
            for (std::size_t k = 0; k < GROWTH_KINDS; ++k) {
                // Runners are the innermost loop, so each request goes to each runner back to back
                // and load changes fall on all of them alike.
                for (std::size_t r = 0; r < runners.size(); ++r) {
                    const double c0 = runners[r]->cpu_ms();
                    const auto t0 = Clock::now();
                    runners[r]->ask(GROWTH_COMMANDS[k], steps[s].args[k]);
                    Times& t = times[r][k][s];
                    t.wall.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    t.cpu.push_back(runners[r]->cpu_ms() - c0);
                }
            }
        }
    }
    std::printf("growth with the tiles (noise at its own size, Floyd-Steinberg; median of %d):\n",
                GROWTH_ROUNDS);
    for (const GrowthStep& step : steps) {
        std::printf("  %llu tiles, %llu unique patterns beside the blank one\n",
                    static_cast<unsigned long long>(step.tiles),
                    static_cast<unsigned long long>(step.unique - 1));
    }
    for (std::size_t r = 0; r < runners.size(); ++r) {
        std::printf("%s\n", runners[r]->name().c_str());
        for (std::size_t k = 0; k < GROWTH_KINDS; ++k) {
            // The smallest size's medians are the base. Each larger size prints its own wall time,
            // then its wall and processor ratios to that base.
            const double wall0 = median(times[r][k][0].wall), cpu0 = median(times[r][k][0].cpu);
            std::printf("  %-17s %7.1f ms", GROWTH_COMMANDS[k], wall0);
            for (std::size_t s = 1; s < GROWTH_STEPS; ++s) {
                const double wall = median(times[r][k][s].wall), cpu = median(times[r][k][s].cpu);
                std::printf(" | %7.1f ms %5.2f x (processor %5.2f x)", wall, wall / wall0,
                            cpu / cpu0);
            }
            std::printf("\n");
        }
    }
}

// One round of the four decodes, always in the same order, each on the same file.
void Floors::measure(const fs::path& jpeg) {
    codec.push_back(codec_decode_ms(jpeg));
    library.push_back(library_streamed_ms(jpeg));
    to_memory.push_back(decode_to_memory_ms(jpeg));
    streamed.push_back(streamed_decode_ms(jpeg));
}

void Floors::print() const {
    const double c = median(codec), l = median(library), s = median(streamed),
                 m = median(to_memory);
    std::printf(
        "decode alone of the 4000x3000 JPEG, median: %.1f ms by libjpeg-turbo itself; through "
        "the image library %.1f ms streamed (%.2f x the codec), %.1f ms to memory (%.2f x); the "
        "conversion's own decode %.1f ms (%.2f x)\n",
        c, l, l / c, m, m / c, s, s / c);
}

// Divides a conversion time by three of the four decode medians. For example, 300 ms against a 100
// ms codec decode gives 3.00 x.
std::string Floors::ratios(double t) const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%.2f x the codec's own decode, %.2f x the library's streamed decode, %.2f x "
                  "its decode to memory",
                  t / median(codec), t / median(library), t / median(to_memory));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Called before the files are made or any conversion runs.
    tess::tune_allocator_for_long_run();
    const Files files = make_files();
    // The clustering's log and its line on standard error stay out of the way.
    setenv("TMPDIR", files.dir.c_str(), 1);
    const int saved_stderr = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);

    std::vector<std::unique_ptr<Runner>> runners;
    // With no arguments, only the in-process runner is used. Otherwise each argument is the path
    // of a harness to start, and none runs in this process.
    if (argc == 1) runners.push_back(std::make_unique<InProcess>());
    for (int i = 1; i < argc; ++i) runners.push_back(std::make_unique<Harness>(argv[i]));

    // Standard error is redirected only after the harnesses are started. Each harness's own
    // standard error already goes to /dev/null.
    dup2(null_fd, STDERR_FILENO);
    for (const std::string& args : files.mixed)
        for (auto& r : runners) r->convert(args);
    // Taken once the warm-up is done. It is printed beside the reading taken after the timed
    // rounds.
    for (auto& r : runners) r->resident_after_mixed = r->resident();

    // Decode and conversions taken in turns, so that a change in the machine's
    // load falls on all of them alike.
    Floors floors;
    for (int round = 0; round < TIMED; ++round) {
        floors.measure(files.photo);
        for (auto& r : runners) {
            // The fault and processor counters are read just before and after this runner's
            // conversion, so the decode floors measured in the same round are not counted.
            const std::uint64_t f0 = r->faults();
            const double c0 = r->cpu_ms();
            const auto t0 = Clock::now();
            r->convert(files.reference);
            r->times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            r->faults_timed += r->faults() - f0;
            r->cpu_timed += r->cpu_ms() - c0;
        }
    }
    // Restored before printing, so the report itself reaches the terminal.
    dup2(saved_stderr, STDERR_FILENO);

    floors.print();
    for (auto& r : runners) {
        const double t = median(r->times);
        std::printf(
            "%s\n  reference conversion: median %.1f ms, %s\n"
            "  processor time per conversion: %.0f ms\n"
            "  minor faults per conversion: %.0f\n"
            "  resident after %d mixed: %.1f MiB, after %d more: %.1f MiB\n",
            r->name().c_str(), t, floors.ratios(t).c_str(), r->cpu_timed / TIMED,
            static_cast<double>(r->faults_timed) / TIMED, MIXED, r->resident_after_mixed / 1024.0,
            TIMED, r->resident() / 1024.0);
    }
    dup2(null_fd, STDERR_FILENO);
    report_growth(runners, files.dir);
    dup2(saved_stderr, STDERR_FILENO);
    // Destroys the harnesses, which closes their input and waits for them, before the folder they
    // may still use is removed.
    runners.clear();
    fs::remove_all(files.dir);
    return 0;
}
