#include "engine/image_io.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/bmp_decode.hpp"
#include "engine/color_profile.hpp"
#include "engine/decode_budget.hpp"
#include "engine/file_io.hpp"
#include "engine/jpeg_rows.hpp"
#include "engine/picture_formats.hpp"

namespace tess {
namespace {

// Starts the library once per process. The operation cache is off: it would
// hand back the old pixels of a file changed on disk. The decoders read their
// files in order, so more than two workers only add strip buffers to fault in.
const std::string* vips_start_error() {
    static const std::string error = [] {
        if (VIPS_INIT("tessaline") != 0) {
            std::string text = vips_error_buffer();
            vips_error_clear();
            return text.empty() ? std::string("the image library could not start") : text;
        }
        vips_cache_set_max(0);
        vips_concurrency_set(2);
        return std::string();
    }();
    return error.empty() ? nullptr : &error;
}

struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : image(i) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() { reset(); }
    void reset(VipsImage* next = nullptr) {
        if (image) g_object_unref(image);
        image = next;
    }
};

std::string trim(std::string_view text) {
    const auto not_space = [](char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; };
    const auto b = std::find_if(text.begin(), text.end(), not_space);
    const auto e = std::find_if(text.rbegin(), text.rend(), not_space).base();
    return b < e ? std::string(b, e) : std::string();
}

// The library's message for the failure just seen, and a clean buffer for the
// next call. Some loaders fail with only a warning; `fallback` speaks then.
std::string take_error(std::string_view fallback) {
    std::string text = trim(vips_error_buffer());
    vips_error_clear();
    return text.empty() ? std::string(fallback) : text;
}

// Replaces `ref` with the result of one operation; false on failure.
template <class Op>
bool step(ImageRef& ref, Op op) {
    VipsImage* out = nullptr;
    if (op(ref.image, &out) != 0) return false;
    ref.reset(out);
    return true;
}

// Any decoded layout to 8-bit sRGB with four bands: grey becomes equal
// channels, a missing alpha 255 (or stays missing with `rgb_rows`), deeper
// channels 8 bits.
bool to_srgb_rgba(ImageRef& ref, bool rgb_rows) {
    if (ref.image->Type != VIPS_INTERPRETATION_sRGB || ref.image->BandFmt != VIPS_FORMAT_UCHAR) {
        if (!step(ref, [](VipsImage* in, VipsImage** out) {
                return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
            })) {
            return false;
        }
    }
    if (ref.image->BandFmt != VIPS_FORMAT_UCHAR && !step(ref, [](VipsImage* in, VipsImage** out) {
            return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
        })) {
        return false;
    }
    const int bands = ref.image->Bands;
    if (bands == 1 || bands == 2) {
        // Grey that the colour conversion left alone: luma into three channels.
        ImageRef luma, alpha;
        if (vips_extract_band(ref.image, &luma.image, 0, nullptr) != 0) return false;
        if (bands == 2 && vips_extract_band(ref.image, &alpha.image, 1, nullptr) != 0) return false;
        VipsImage* parts[4] = {luma.image, luma.image, luma.image, alpha.image};
        if (!step(ref, [&](VipsImage*, VipsImage** out) {
                return vips_bandjoin(parts, out, bands + 2, nullptr);
            })) {
            return false;
        }
    } else if (bands > 4) {
        if (!step(ref, [](VipsImage* in, VipsImage** out) {
                return vips_extract_band(in, out, 0, "n", 4, nullptr);
            })) {
            return false;
        }
    }
    if (ref.image->Bands == 3 && !rgb_rows && !step(ref, [](VipsImage* in, VipsImage** out) {
            return vips_bandjoin_const1(in, out, 255.0, nullptr);
        })) {
        return false;
    }
    return true;
}

// Every decoded strip goes on to the caller's sink (the resampler, in a
// conversion) here and nowhere else: rows top to bottom in the decoder's own
// layout, in memory the strip's consumer may change in place.
void hand_on(const PixelRowSink& sink, std::uint8_t* rows, std::uint32_t count, std::size_t stride,
             std::uint32_t bands) {
    sink(rows, count, stride, bands);
}

struct SinkState {
    const PixelRowSink* sink;
    std::exception_ptr failure;
};

int pass_rows(VipsRegion* region, VipsRect* area, void* user) {
    auto* state = static_cast<SinkState*>(user);
    // Strips span the whole width.
    if (area->left != 0 || area->width != region->im->Xsize) {
        vips_error("tessaline", "%s", "unexpected strip from the decoder");
        return -1;
    }
    try {
        hand_on(*state->sink, VIPS_REGION_ADDR(region, 0, area->top),
                static_cast<std::uint32_t>(area->height),
                static_cast<std::size_t>(VIPS_REGION_LSKIP(region)),
                static_cast<std::uint32_t>(region->im->Bands));
    } catch (...) {
        // Nothing may unwind through the library's frames.
        state->failure = std::current_exception();
        return -1;
    }
    return 0;
}

// Strips decoded on one thread and handed on from another, so that the
// decoder goes on with the next strip while the sink works on the last one.
// Without a thread to spare, each strip is handed on as it is committed.
class StripRelay {
  public:
    struct Strip {
        std::vector<std::uint8_t> bytes;
        std::uint32_t count = 0;
    };

    StripRelay(const PixelRowSink& sink, std::uint32_t rows, std::size_t stride,
               std::uint32_t bands)
        : sink_(sink), stride_(stride), bands_(bands), strips_(STRIPS) {
        for (Strip& strip : strips_) {
            strip.bytes.resize(stride * rows);
            free_.push_back(&strip);
        }
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Handed on from the decoder's thread instead.
        }
    }
    StripRelay(const StripRelay&) = delete;
    StripRelay& operator=(const StripRelay&) = delete;
    ~StripRelay() { stop(true); }

    // A free strip, or null once the sink has failed.
    Strip* acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || failure_; });
        if (failure_) return nullptr;
        Strip* strip = free_.front();
        free_.pop_front();
        return strip;
    }

    void commit(Strip* strip) {
        if (!worker_.joinable()) {
            const std::lock_guard lock(mutex_);
            free_.push_back(strip);
            hand_on(sink_, strip->bytes.data(), strip->count, stride_, bands_);
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            queued_.push_back(strip);
        }
        changed_.notify_all();
    }

    // Once every committed strip has been handed on; the sink's failure is
    // thrown here.
    void finish() {
        stop(false);
        if (failure_) std::rethrow_exception(failure_);
    }

    // Drops the strips not yet handed on.
    void abandon() { stop(true); }

  private:
    static constexpr std::size_t STRIPS = 4;

    void stop(bool drop) {
        {
            const std::lock_guard lock(mutex_);
            if (drop) queued_.clear();
            closing_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void run() {
        for (;;) {
            Strip* strip = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
                if (queued_.empty()) return;
                strip = queued_.front();
                queued_.pop_front();
            }
            std::exception_ptr failure;
            if (!failure_) {
                try {
                    hand_on(sink_, strip->bytes.data(), strip->count, stride_, bands_);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            {
                const std::lock_guard lock(mutex_);
                if (failure) failure_ = failure;
                free_.push_back(strip);
            }
            changed_.notify_all();
        }
    }

    const PixelRowSink& sink_;
    const std::size_t stride_;
    const std::uint32_t bands_;
    std::vector<Strip> strips_;
    std::deque<Strip*> free_, queued_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::exception_ptr failure_;
    bool closing_ = false;
    std::thread worker_;
};

enum class Direct { done, declined, gave_up };

// Rows per strip handed on from the codec.
constexpr std::uint32_t DIRECT_STRIP_ROWS = 32;

// A baseline colour JPEG decoded by the codec itself on this thread, its
// strips handed on from another. Declined before any row when the codec does
// not take the file; given up, possibly after some strips, when it complains.
Direct stream_jpeg_directly(int fd, std::uint32_t width, std::uint32_t height,
                            const PixelRowSink& sink, bool rgb_rows) {
    JpegRows jpeg;
    if (!jpeg.start(fd, width, height, !rgb_rows)) return Direct::declined;
    const std::uint32_t bands = rgb_rows ? 3 : 4;
    const std::size_t stride = std::size_t{width} * bands;
    const std::uint32_t per_read = std::max(1u, jpeg.rows_per_read());
    const std::uint32_t rows = (DIRECT_STRIP_ROWS + per_read - 1) / per_read * per_read;
    StripRelay relay(sink, rows, stride, bands);
    for (std::uint32_t done = 0; done < height;) {
        StripRelay::Strip* strip = relay.acquire();
        if (!strip) break;  // the sink failed: finish() throws it
        std::uint32_t got = 0;
        if (!jpeg.read(strip->bytes.data(), stride, std::min(rows, height - done), got) ||
            got == 0) {
            relay.abandon();
            return Direct::gave_up;
        }
        strip->count = got;
        done += got;
        relay.commit(strip);
    }
    if (!jpeg.finish()) {
        relay.abandon();
        return Direct::gave_up;
    }
    relay.finish();
    return Direct::done;
}

// Hands the pixels of a freshly loaded image to `sink`, strip by strip, as the
// decoder produces them. `jpeg_fd`, the open JPEG file, lets the codec decode
// it directly; should it give up midway, the header is seen again and the
// rows start over from the image library.
std::expected<void, std::string> stream_pixels(ImageRef& ref, std::string_view fallback,
                                               const HeaderCheck& header, const PixelRowSink& sink,
                                               bool rgb_rows, const Holding& held = {},
                                               int jpeg_fd = -1) {
    const auto w = static_cast<std::uint64_t>(ref.image->Xsize);
    const auto h = static_cast<std::uint64_t>(ref.image->Ysize);
    if (w * h > MAX_DECODED_PIXELS) {
        return std::unexpected(picture_too_large_text(w, h, MAX_DECODED_PIXELS));
    }
    if (auto refused = holding_refusal(ref.image, held))
        return std::unexpected(std::move(*refused));
    if (header) {
        if (auto refused = header(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) {
            return std::unexpected(std::move(*refused));
        }
    }
    // Only what the library would pass on as it is, and only while it has
    // nothing to say.
    if (jpeg_fd >= 0 && ref.image->Bands == 3 && ref.image->BandFmt == VIPS_FORMAT_UCHAR &&
        ref.image->Type == VIPS_INTERPRETATION_sRGB && vips_error_buffer()[0] == '\0') {
        const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
        switch (stream_jpeg_directly(jpeg_fd, width, height, sink, rgb_rows)) {
            case Direct::done:
                return {};
            case Direct::gave_up:
                if (header) {
                    if (auto refused = header(width, height))
                        return std::unexpected(std::move(*refused));
                }
                break;
            case Direct::declined:
                break;
        }
    }
    if (!to_srgb_rgba(ref, rgb_rows)) return std::unexpected(take_error(fallback));
    SinkState state{&sink, nullptr};
    // A sequential loader that fails on damaged data does not always make the
    // sink fail (it depends on which worker meets the error first), but it always
    // leaves its message: the buffer was cleared before the load.
    const int rc = vips_sink_disc(ref.image, pass_rows, &state);
    if (state.failure) {
        vips_error_clear();
        std::rethrow_exception(state.failure);
    }
    if (rc != 0 || vips_error_buffer()[0] != '\0') return std::unexpected(take_error(fallback));
    return {};
}

// Collects the rows into a Picture.
std::expected<Picture, std::string> read_pixels(
    const std::function<std::expected<void, std::string>(const HeaderCheck&, const RowSink&)>&
        decode) {
    Picture picture;
    std::uint32_t next_row = 0;
    const auto header = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
        picture = Picture(w, h);
        next_row = 0;
        return std::nullopt;
    };
    const RowSink sink = [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
        const std::size_t row_bytes = std::size_t{picture.width} * 4;
        for (std::uint32_t i = 0; i < count && next_row < picture.height; ++i, ++next_row) {
            std::memcpy(picture.pixel(0, next_row), rows + i * stride, row_bytes);
        }
    };
    auto done = decode(header, sink);
    if (!done) return std::unexpected(std::move(done.error()));
    return picture;
}

// `sink` fed in sRGB when the picture's embedded profile gives its colours
// otherwise, as the webview shows them; null when there is nothing to do (CMYK
// is brought into sRGB with its profile by the library already).
PixelRowSink embedded_profile_rows(VipsImage* image, const PixelRowSink& sink) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (vips_image_get_typeof(image, VIPS_META_ICC_NAME) == 0 ||
        vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &size) != 0) {
        return {};
    }
    const VipsInterpretation type = image->Type;
    const bool rgb = type == VIPS_INTERPRETATION_sRGB || type == VIPS_INTERPRETATION_RGB16 ||
                     type == VIPS_INTERPRETATION_RGB;
    const bool grey = type == VIPS_INTERPRETATION_B_W || type == VIPS_INTERPRETATION_GREY16;
    if (!rgb && !grey) return {};
    auto transform = color_transform_to_srgb({static_cast<const std::uint8_t*>(data), size},
                                             grey ? ProfileColors::grey : ProfileColors::rgb);
    if (!transform) return {};
    return srgb_rows(std::move(transform), static_cast<std::uint32_t>(image->Xsize), sink);
}

using SourceLoad = int (*)(VipsSource*, VipsImage**, ...);

struct Loader {
    std::string_view format;  // the name in PICTURE_FORMATS
    SourceLoad load;          // null: our own BMP reader
    HoldingEstimate holding;
    bool whole_file;  // maps the file: given a copy in memory instead
};

constexpr Loader LOADERS[] = {
    {"PNG", vips_pngload_source, png_holding, false},
    {"JPEG", vips_jpegload_source, jpeg_holding, false},
    {"WebP", vips_webpload_source, webp_holding, true},
    {"GIF", vips_gifload_source, gif_holding, true},
    {"BMP", nullptr, nullptr, false},
};

const Loader* loader_for(std::string_view format) {
    for (const Loader& l : LOADERS)
        if (l.format == format) return &l;
    return nullptr;
}

// The GIF loader names itself "gifload_source" when it reads an open file;
// the messages keep the name they have always had.
std::string loader_text(std::string text) {
    static constexpr std::string_view from = "gifload_source: ", to = "gifload: ";
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

constexpr std::string_view NO_MEMORY_TEXT = "Not enough memory to decode this picture";

// The whole open file, read once. A file cut short meanwhile reads short.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > DECODE_BUDGET) {
        return std::unexpected("\"" + path + "\" is too large (" + std::to_string(size) +
                               " bytes, at most " + std::to_string(DECODE_BUDGET) + ")");
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::unexpected("Not enough memory to read \"" + path + "\" (" + mebibytes(size) +
                               ")");
    }
    const std::size_t got = read_at(fd, 0, bytes.data(), bytes.size());
    if (got != bytes.size()) {
        return std::unexpected("\"" + path + "\" changed while it was read (" +
                               std::to_string(got) + " of " + std::to_string(size) + " bytes)");
    }
    return bytes;
}

PixelRowSink rgba_only(const RowSink& sink) {
    return [&sink](const std::uint8_t* rows, std::uint32_t count, std::size_t stride,
                   std::uint32_t) { sink(rows, count, stride); };
}

std::expected<void, std::string> decode_file_rows(const std::string& path,
                                                  const HeaderCheck& header,
                                                  const PixelRowSink& sink, bool rgb_rows,
                                                  Orientation* orientation) {
    if (orientation) *orientation = Orientation::normal;
    // The text after a NUL would choose the decoder for the file named before it.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("Invalid path: it contains a NUL character"));
    }
    const std::string ext = std::filesystem::path(path).extension().string();
    const PictureFormat* format = ext.empty() ? nullptr : picture_format(ext.substr(1));
    const Loader* loader = format ? loader_for(format->name) : nullptr;
    if (!loader) {
        return std::unexpected("\"" + path +
                               "\" is not a supported picture file (PNG, JPEG, WebP, GIF or BMP)");
    }

    // Opened once, without waiting on a FIFO; an empty file never reaches a
    // decoder (some of the library's abort on one).
    auto opened = open_regular_file(path, true);
    if (!opened) {
        const OpenFailure& failure = opened.error();
        if (failure.error_number == 0) return std::unexpected(failure.text);
        // The library's wording for a file that cannot be opened.
        return std::unexpected(path + ": unable to open for read\nunix error: " +
                               std::generic_category().message(failure.error_number));
    }
    if (!loader->load) {
        return decode_bmp_rows(opened->get(), path, MAX_DECODED_PIXELS, header,
                               [&](const std::uint8_t* rows, std::uint32_t count,
                                   std::size_t stride) { sink(rows, count, stride, 4); });
    }

    if (const std::string* e = vips_start_error()) return std::unexpected(*e);
    vips_error_clear();
    const std::string fallback =
        "\"" + path + "\" could not be decoded as " + std::string(loader->format);
    // Outlives the source and the image that read from it.
    std::vector<std::uint8_t> bytes;
    if (loader->whole_file) {
        auto read = read_whole(opened->get(), path);
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
    }
    ImageRef ref;
    {
        VipsSource* source = loader->whole_file
                                 ? vips_source_new_from_memory(bytes.data(), bytes.size())
                                 : vips_source_new_from_descriptor(opened->get());
        if (!source) return std::unexpected(take_error(fallback));
        // Decoding stops on damaged or truncated data instead of filling in grey.
        const int rc = loader->load(source, &ref.image, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                                    VIPS_ACCESS_SEQUENTIAL, nullptr);
        g_object_unref(source);
        if (rc != 0) {
            ref.image = nullptr;
            return std::unexpected(loader_text(take_error(fallback)));
        }
    }
    if (orientation) {
        // The webview turns JPEG photos upright by their EXIF orientation only.
        const int exif = loader->format == "JPEG" ? vips_image_get_orientation(ref.image) : 1;
        *orientation =
            exif >= 1 && exif <= 8 ? static_cast<Orientation>(exif) : Orientation::normal;
    }
    const PixelRowSink managed = embedded_profile_rows(ref.image, sink);
    const int jpeg_fd = loader->format == "JPEG" ? opened->get() : -1;
    auto streamed = stream_pixels(ref, fallback, header, managed ? managed : sink, rgb_rows,
                                  loader->holding(ref.image, bytes.size()), jpeg_fd);
    if (!streamed) return std::unexpected(loader_text(std::move(streamed.error())));
    return streamed;
}

}  // namespace

std::expected<void, std::string> decode_image_file_rows(const std::string& path,
                                                        const HeaderCheck& header,
                                                        const RowSink& sink,
                                                        Orientation* orientation) {
    return decode_file_rows(path, header, rgba_only(sink), false, orientation);
}

std::expected<void, std::string> decode_image_file_pixel_rows(const std::string& path,
                                                              const HeaderCheck& header,
                                                              const PixelRowSink& sink,
                                                              Orientation* orientation) {
    return decode_file_rows(path, header, sink, true, orientation);
}

std::expected<Picture, std::string> decode_image_file(const std::string& path) {
    try {
        Orientation orientation = Orientation::normal;
        auto stored = read_pixels([&](const HeaderCheck& header, const RowSink& sink) {
            return decode_image_file_rows(path, header, sink, &orientation);
        });
        if (!stored) return stored;
        return upright(std::move(*stored), orientation);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(NO_MEMORY_TEXT));
    }
}

namespace {

std::expected<void, std::string> decode_buffer_rows(std::span<const std::uint8_t> bytes,
                                                    const HeaderCheck& header,
                                                    const RowSink& sink) {
    if (const std::string* e = vips_start_error()) return std::unexpected(*e);
    vips_error_clear();

    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) return std::unexpected(take_error("buffer is not in a known format"));
    const std::string_view name = loader;
    // The loader's type name; ImageMagick's loader is left out on purpose.
    if (name != "VipsForeignLoadPngBuffer" && name != "VipsForeignLoadJpegBuffer" &&
        name != "VipsForeignLoadWebpBuffer" && name != "VipsForeignLoadNsgifBuffer") {
        return std::unexpected("buffer is not a PNG, JPEG, WebP or GIF picture");
    }
    ImageRef ref(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                            VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                            nullptr));
    if (!ref.image) return std::unexpected(take_error("unable to decode the buffer"));
    return stream_pixels(ref, "unable to decode the buffer", header, rgba_only(sink), false);
}

}  // namespace

std::expected<Picture, std::string> decode_image_buffer(std::span<const std::uint8_t> bytes) {
    try {
        return read_pixels([&](const HeaderCheck& header, const RowSink& sink) {
            const HeaderCheck limited = [&](std::uint32_t w,
                                            std::uint32_t h) -> std::optional<std::string> {
                if (std::uint64_t{w} * h > MAX_BUFFER_PIXELS) {
                    return picture_too_large_text(w, h, MAX_BUFFER_PIXELS);
                }
                return header(w, h);
            };
            return decode_buffer_rows(bytes, limited, sink);
        });
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(NO_MEMORY_TEXT));
    }
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture) {
    // The library would refuse it too, but with a warning and a text about memory.
    if (picture.width == 0 || picture.height == 0) {
        return std::unexpected("Cannot encode a " + std::to_string(picture.width) + " x " +
                               std::to_string(picture.height) +
                               " picture as PNG: both sides must be at least 1 pixel");
    }
    if (const std::string* e = vips_start_error()) return std::unexpected(*e);
    vips_error_clear();

    ImageRef ref(vips_image_new_from_memory(
        picture.rgba.data(), picture.rgba.size(), static_cast<int>(picture.width),
        static_cast<int>(picture.height), 4, VIPS_FORMAT_UCHAR));
    if (!ref.image) return std::unexpected(take_error("unable to encode the PNG"));
    if (!step(ref, [](VipsImage* in, VipsImage** out) {
            return vips_copy(in, out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
        })) {
        return std::unexpected(take_error("unable to encode the PNG"));
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(ref.image, &buffer, &length, "compression", 1, "bitdepth", 8,
                            "interlace", FALSE, nullptr) != 0) {
        return std::unexpected(take_error("unable to encode the PNG"));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> png(bytes, bytes + length);
    g_free(buffer);
    return png;
}

}  // namespace tess
