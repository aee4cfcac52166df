// A long-lived process's conversion: 60 mixed conversions first (pictures of
// several formats and sizes, every filter and dither mode), then the reference
// conversion, a 4000x3000 JPEG to 1024x512 (fitted, Lanczos3, 16 palettes,
// Floyd-Steinberg), timed against the JPEG codec's own decode of the same file
// and the image library's decodes of it. Prints the median time, its ratios to
// those decodes, the minor page faults per
// conversion and the resident memory after the 60 and after the rest.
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
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int MIXED = 60, TIMED = 15;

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
    std::vector<std::string> mixed;  // request arguments
    std::string reference;
};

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
    for (std::size_t i = 3; i < a.rgba.size(); i += 4) a.rgba[i] = static_cast<std::uint8_t>(i / 7);
    save(a, alpha, 4, "[compression=1]");
    save(bench::photo_like(3000, 1000), wide, 3, "[Q=90]");
    f.reference = request(f.photo, 1024, 512, "lanczos", "floyd", true);
    const std::string kinds[] = {
        f.reference,
        request(png, 256, 256, "lanczos", "none", false),
        request(webp, 320, 200, "nearest", "ordered", true),
        request(alpha, 512, 256, "catmullrom", "floyd", true),
        request(wide, 1024, 512, "lanczos", "ordered", false),
        request(png, 1024, 512, "catmullrom", "floyd", true),
    };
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
    VipsImage* image = vips_image_new_from_file(jpeg.c_str(), "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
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
    struct Failure {
        jpeg_error_mgr mgr;
        std::jmp_buf jump;
    } failure;
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1);
    };
    const auto t0 = Clock::now();
    FILE* file = std::fopen(jpeg.c_str(), "rb");
    std::vector<JSAMPLE> strip;
    std::uint64_t sum = 0;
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
    const auto strip_rows = static_cast<JDIMENSION>(info.rec_outbuf_height);
    strip.resize(row * strip_rows);
    std::vector<JSAMPROW> rows(strip_rows);
    for (JDIMENSION i = 0; i < strip_rows; ++i) rows[i] = strip.data() + i * row;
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
    std::vector<double> codec, library, streamed, to_memory;
    void measure(const fs::path& jpeg);
    void print() const;
    std::string ratios(double t) const;
};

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
    virtual void convert(const std::string& args) = 0;
    virtual std::uint64_t faults() = 0;
    virtual double cpu_ms() = 0;  // user and system, every thread
    virtual std::uint64_t resident() = 0;

    std::vector<double> times;
    std::uint64_t faults_timed = 0, resident_after_mixed = 0;
    double cpu_timed = 0;
};

class InProcess : public Runner {
  public:
    std::string name() const override { return "this process"; }
    void convert(const std::string& args) override {
        bool ok = false;
        std::string text;
        tess::dispatch_command(app_, "run_conversion", tess::parse_json_text(args),
                               [&](tess::CommandOutcome out) {
                                   ok = out.ok;
                                   text = std::move(out.text);
                               });
        if (!ok) {
            std::fprintf(stderr, "conversion failed: %s\n", text.c_str());
            std::exit(1);
        }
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
    tess::AppHandle app_;
};

class Harness : public Runner {
  public:
    explicit Harness(const std::string& path) : path_(path) {
        int in[2], out[2];
        // Close-on-exec: a later harness must not hold this one's standard input open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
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
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Harness() override {
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::string name() const override { return path_; }
    void convert(const std::string& args) override {
        std::fprintf(to_, "run_conversion %s\n", args.c_str());
        std::fflush(to_);
        char* line = nullptr;
        std::size_t capacity = 0;
        while (getline(&line, &capacity, from_) >= 0) {
            if (std::strncmp(line, "ok ", 3) == 0) break;
            if (std::strncmp(line, "err ", 4) == 0) {
                std::fprintf(stderr, "%s: %s", path_.c_str(), line);
                std::exit(1);
            }
        }
        std::free(line);
    }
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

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
    tess::tune_allocator_for_long_run();
    const Files files = make_files();
    // The clustering's log and its line on standard error stay out of the way.
    setenv("TMPDIR", files.dir.c_str(), 1);
    const int saved_stderr = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);

    std::vector<std::unique_ptr<Runner>> runners;
    if (argc == 1) runners.push_back(std::make_unique<InProcess>());
    for (int i = 1; i < argc; ++i) runners.push_back(std::make_unique<Harness>(argv[i]));

    dup2(null_fd, STDERR_FILENO);
    for (const std::string& args : files.mixed)
        for (auto& r : runners) r->convert(args);
    for (auto& r : runners) r->resident_after_mixed = r->resident();

    // Decode and conversions taken in turns, so that a change in the machine's
    // load falls on all of them alike.
    Floors floors;
    for (int round = 0; round < TIMED; ++round) {
        floors.measure(files.photo);
        for (auto& r : runners) {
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
    runners.clear();
    fs::remove_all(files.dir);
    return 0;
}
