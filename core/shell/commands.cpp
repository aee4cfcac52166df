/*
 * Decodes each command's arguments, runs the matching conversion, export or save, and turns its
 * result into a success or failure outcome carrying JSON text. dispatch_command looks the name up
 * in SYNC_COMMANDS and replies at once through run_guarded, which turns thrown exceptions into
 * failure text. Names not in that table go to the dialog commands, whose task runs on a worker
 * from app.spawn, or on the calling thread when there is no spawn. Conversion progress reaches the
 * page through app.emit as PROGRESS_EVENT payloads.
 */
#include "shell/commands.hpp"

#include <malloc.h>

#include <new>
#include <optional>
#include <stdexcept>

#include "export/export_folder.hpp"
#include "export/html_report.hpp"
#include "shell/dialog_commands.hpp"
#include "shell/export_replies.hpp"

namespace tess {
namespace {

using OJson = nlohmann::ordered_json;

// Reads arguments in order; after the first failure it reads nothing more, so
// only the first bad argument is named.
class ArgReader {
  public:
    // Holds a reference to args and a view of the command name, so both must outlive the reader;
    // the handlers pass string literals.
    ArgReader(const Json& args, std::string_view command) : args_(args), command_(command) {}

    template <class T>
    T read(std::string_view key) {
        // After a failure each read returns T{} without looking at args, so the fields after it
        // stay default and are thrown away once the handler checks error().
        if (error_) return T{};
        auto decoded = decode_arg<T>(args_, command_, key);
        if (!decoded) {
            error_ = std::move(decoded.error());
            return T{};
        }
        return std::move(*decoded);
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    const Json& args_;
    std::string_view command_;
    std::optional<std::string> error_;
};

CommandOutcome failure(std::string text) {
    return {false, std::move(text)};
}
CommandOutcome success(const OJson& value) {
    return {true, to_json_text(value)};
}

template <class T, class ToJson>
CommandOutcome outcome(const std::expected<T, std::string>& result, ToJson to_json) {
    if (!result) return failure(result.error());
    return success(to_json(*result));
}

ProgressSink progress_sink(const AppHandle& app) {
    // Captures the handle by reference, so the sink must not be used after its AppHandle is gone;
    // when emit is empty, progress is dropped.
    return [&app](const ProgressEvent& event) {
        if (app.emit) app.emit(PROGRESS_EVENT, progress_payload(event));
    };
}

CommandOutcome handle_run_conversion(const AppHandle& app, const Json& args) {
    ArgReader in(args, "run_conversion");
    ConversionSettings s;
    // The keys are read in this order, so when several are bad the reply names the earliest; a
    // paletteCount of 300 is reported even if seed is also missing.
    s.input_path = in.read<std::string>("inputPath");
    s.resize_method = in.read<std::string>("resizeMethod");
    s.palette_count = in.read<std::uint8_t>("paletteCount");
    s.dither_mode = in.read<std::string>("ditherMode");
    s.background_color = in.read<std::string>("backgroundColor");
    s.keep_ratio = in.read<bool>("keepRatio");
    s.curve_lut = in.read<std::vector<std::uint8_t>>("curveLut");
    s.target_width = in.read<std::uint32_t>("targetWidth");
    s.target_height = in.read<std::uint32_t>("targetHeight");
    s.use_dither_mask = in.read<bool>("useDitherMask");
    s.dither_mask = in.read<std::vector<std::uint8_t>>("ditherMask");
    s.mask_width = in.read<std::uint32_t>("maskWidth");
    s.mask_height = in.read<std::uint32_t>("maskHeight");
    s.palette_group_constraints = in.read<std::vector<std::int32_t>>("paletteGroupConstraints");
    s.seed = in.read<std::uint64_t>("seed");
    if (in.error()) return failure(*in.error());
    return outcome(run_conversion(progress_sink(app), std::move(s)), conversion_result_json);
}

// Both exports read the picture and its tile data first and the BAT placement
// last; export_binaries reads its three byte-order switches in between.
ExportSource read_export_tiles(ArgReader& in) {
    ExportSource s;
    s.image_data = in.read<std::vector<std::uint8_t>>("imageData");
    s.palettes = in.read<std::vector<std::vector<std::string>>>("palettes");
    s.tile_palette_map = in.read<std::vector<std::uint64_t>>("tilePaletteMap");
    s.empty_tiles = in.read<std::vector<bool>>("emptyTiles");
    s.vram_base_address = in.read<std::uint32_t>("vramBaseAddress");
    return s;
}

BatLayout read_bat_layout(ArgReader& in) {
    BatLayout bat;
    bat.bat_width = in.read<std::uint32_t>("batWidth");
    bat.bat_height = in.read<std::uint32_t>("batHeight");
    bat.offset_x = in.read<std::uint32_t>("offsetX");
    bat.offset_y = in.read<std::uint32_t>("offsetY");
    return bat;
}

CommandOutcome handle_export_binaries(const AppHandle&, const Json& args) {
    ArgReader in(args, "export_binaries");
    BinaryExportArgs a;
    a.source = read_export_tiles(in);
    a.bat_big_endian = in.read<bool>("batBigEndian");
    a.pal_big_endian = in.read<bool>("palBigEndian");
    a.tiles_big_endian = in.read<bool>("tilesBigEndian");
    a.source.bat = read_bat_layout(in);
    if (in.error()) return failure(*in.error());
    const auto result = export_binaries(std::move(a));
    if (!result) return failure(result.error());
    return {true, binary_export_reply(*result)};
}

CommandOutcome handle_export_plain_text(const AppHandle&, const Json& args) {
    ArgReader in(args, "export_plain_text");
    ExportSource s = read_export_tiles(in);
    s.bat = read_bat_layout(in);
    if (in.error()) return failure(*in.error());
    const auto result = export_plain_text(std::move(s));
    if (!result) return failure(result.error());
    return {true, plain_text_export_reply(*result)};
}

CommandOutcome null_outcome(const std::expected<void, std::string>& result) {
    // A void success replies with JSON null, whose text is "null".
    return result ? success(OJson()) : failure(result.error());
}

CommandOutcome handle_save_html_report(const AppHandle&, const Json& args) {
    ArgReader in(args, "save_html_report");
    HtmlReportArgs a;
    a.base_path = in.read<std::string>("basePath");
    a.image_data = in.read<std::vector<std::uint8_t>>("imageData");
    a.palettes = in.read<std::vector<std::vector<std::string>>>("palettes");
    a.tile_palette_map = in.read<std::vector<std::uint64_t>>("tilePaletteMap");
    a.tile_count = in.read<std::uint64_t>("tileCount");
    a.unique_tile_count = in.read<std::uint64_t>("uniqueTileCount");
    a.vram_base_address = in.read<std::uint32_t>("vramBaseAddress");
    a.settings = in.read<TextMap>("settings");
    if (in.error()) return failure(*in.error());
    return null_outcome(save_html_report(std::move(a)));
}

CommandOutcome handle_save_binaries_to_disk(const AppHandle&, const Json& args) {
    ArgReader in(args, "save_binaries_to_disk");
    SaveBinariesArgs a;
    a.base_path = in.read<std::string>("basePath");
    a.bat_data = in.read<std::vector<std::uint8_t>>("batData");
    a.tiles_data = in.read<std::vector<std::uint8_t>>("tilesData");
    a.pal_data = in.read<std::vector<std::uint8_t>>("palData");
    if (in.error()) return failure(*in.error());
    return null_outcome(save_binaries_to_disk(std::move(a)));
}

using SyncHandler = CommandOutcome (*)(const AppHandle&, const Json&);

struct SyncCommand {
    std::string_view name;
    SyncHandler handler;
};

// Searched by exact name in a linear scan; a name listed twice would only ever reach its first
// handler.
constexpr SyncCommand SYNC_COMMANDS[] = {
    {"run_conversion", handle_run_conversion},
    {"export_binaries", handle_export_binaries},
    {"export_plain_text", handle_export_plain_text},
    {"save_html_report", handle_save_html_report},
    {"save_binaries_to_disk", handle_save_binaries_to_disk},
};

}  // namespace

std::string to_json_text(const OJson& value) {
    // Compact output, with non-ASCII text left as UTF-8. Invalid UTF-8 bytes, which a native path
    // may hold, are replaced with U+FFFD instead of making dump throw.
    return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string progress_payload(const ProgressEvent& event) {
    OJson j;
    j["percent"] = event.percent;
    j["stage"] = event.stage;
    return to_json_text(j);
}

OJson conversion_result_json(const ConversionResult& r) {
    // ordered_json keeps insertion order, so the reply's keys appear in the order written here.
    OJson j;
    j["preview_base64"] = r.preview_base64;
    j["palettes"] = r.palettes;
    j["tile_palette_map"] = r.tile_palette_map;
    j["empty_tiles"] = r.empty_tiles;
    j["tile_count"] = r.tile_count;
    j["unique_tile_count"] = r.unique_tile_count;
    j["tile_to_unique"] = r.tile_to_unique;
    return j;
}

std::string out_of_memory_text(std::string_view name) {
    return "Not enough memory to run " + std::string(name);
}

void tune_allocator_for_long_run() {
#ifdef __GLIBC__
    // The function-local static makes the mallopt calls run once per process, and && stops at the
    // first call that fails, leaving the later settings at their defaults. All threads share at
    // most two arenas, blocks of 32 MiB (32 << 20) or more are mapped directly, and free memory at
    // the heap top beyond 64 MiB is returned to the system.
    static const bool tuned = ::mallopt(M_ARENA_MAX, 2) == 1 &&
                              ::mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 &&
                              ::mallopt(M_TRIM_THRESHOLD, 64 << 20) == 1;
    (void)tuned;
#endif
}

CommandOutcome run_guarded(std::string_view name, const std::function<CommandOutcome()>& work) {
    // Every exception ends as a failure outcome, so a handler's throw never reaches reply.
    // bad_alloc and length_error share the out-of-memory text; any other exception appends what()
    // to the command name.
    CommandOutcome out;
    try {
        out = work();
    } catch (const std::bad_alloc&) {
        out = failure(out_of_memory_text(name));
    } catch (const std::length_error&) {
        // A size beyond what a container can hold: the same shortage, reached sooner.
        out = failure(out_of_memory_text(name));
    } catch (const std::exception& e) {
        out = failure(std::string(name) + " failed: " + e.what());
    } catch (...) {
        out = failure(std::string(name) + " failed");
    }
    return out;
}

bool dispatch_command(const AppHandle& app, std::string_view name, const Json& args,
                      ReplyChannel reply) {
    for (const SyncCommand& command : SYNC_COMMANDS) {
        if (command.name == name) {
            // Synchronous commands reply on the calling thread before dispatch_command returns.
            reply(run_guarded(name, [&] { return command.handler(app, args); }));
            return true;
        }
    }
    // The reply is handed to the dialog task. Without spawn, as in the harness, the task runs here
    // on the calling thread and finishes before dispatch_command returns.
    if (auto task = dialog_command_task(app, name, args, std::move(reply))) {
        if (app.spawn)
            app.spawn(std::move(*task));
        else
            (*task)();
        return true;
    }
    // False only when neither the synchronous table nor the dialog commands take the name.
    return false;
}

}  // namespace tess
