// The bodies of the fuzz targets, shared with the test that replays the inputs
// kept under tests/fixtures/fuzz/. Each aborts when an invariant breaks, so that
// a wrong result is found like a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/color_text.hpp"
#include "export/binary_export.hpp"
#include "shell/args_json.hpp"
#include "shell/commands.hpp"

namespace tess::fuzz {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// The colour-text parser: whatever it reads writes back and reads again the same.
inline void color_text(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto color = parse_hex_color(text);
    if (!color) return;
    require(color->a == 255, "alpha is 255");
    const std::string written = format_hex_color(color->r, color->g, color->b);
    require(parse_hex_color(written) == color, "a written color reads back");
    const std::size_t hashes = text.find_first_not_of('#');
    require(hashes != std::string_view::npos && text.size() - hashes == 6,
            "six characters after the #");
}

inline constexpr std::string_view COMMAND_NAMES[] = {
    "run_conversion",        "export_binaries", "export_plain_text", "save_html_report",
    "save_binaries_to_disk", "open_image",      "save_project",      "load_project",
};

// Any JSON for any command name: the first byte picks one of the eight names, or
// (from 8 up) the text up to the first line feed is the name. Nothing may touch
// outside files: the picture path and the export paths are replaced.
inline void command_args(const std::uint8_t* data, std::size_t size,
                         const std::string& scratch_dir) {
    if (size == 0) return;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string name;
    if (data[0] < std::size(COMMAND_NAMES)) {
        name = COMMAND_NAMES[data[0]];
    } else {
        const std::size_t newline = rest.find('\n');
        name = std::string(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    }
    Json args = parse_json_text(rest);
    require(args.is_discarded() == Json::parse(rest, nullptr, false).is_discarded(),
            "both parsers accept the same texts");
    if (args.is_discarded()) return;
    if (args.is_object()) {
        if (args.contains("inputPath") && args["inputPath"].is_string())
            args["inputPath"] = scratch_dir + "/no-such-picture.png";
        if (args.contains("basePath") && args["basePath"].is_string())
            args["basePath"] = scratch_dir + "/out.bin";
        // Large BATs are allowed but slow the search down to nothing.
        for (const char* key : {"batWidth", "batHeight"}) {
            if (args.contains(key) && args[key].is_number_unsigned() &&
                args[key].get<std::uint64_t>() > 256)
                args[key] = 256;
        }
    }

    AppHandle app;  // no file dialog: the dialog commands fail without opening one
    app.emit = [](std::string_view, const std::string&) {};
    app.spawn = [](std::function<void()> task) { task(); };
    int replies = 0;
    CommandOutcome outcome;
    const bool handled = dispatch_command(app, name, args, [&](CommandOutcome o) {
        ++replies;
        outcome = std::move(o);
    });
    require(replies == (handled ? 1 : 0), "one reply for a handled request, none otherwise");
    if (!handled) return;
    if (outcome.ok) {
        require(!Json::parse(outcome.text, nullptr, false).is_discarded(), "a reply is JSON");
    } else {
        require(!outcome.text.empty(), "a failure has a text");
    }
}

// imageData of export_binaries: a decoded picture gives lists of the sizes the
// counts say; anything else fails with the decode text.
inline void picture_decoding(const std::uint8_t* data, std::size_t size) {
    BinaryExportArgs args;
    args.source.image_data.assign(data, data + size);
    args.source.palettes = {{"#000000", "#FFFFFF", "#FF0000", "#00FF00"}, {"#000000", "#0000FF"}};
    args.source.tile_palette_map = {0, 1, 0, 1, 2};
    args.source.bat = {8, 4, 1, 1};
    const auto r = export_binaries(std::move(args));
    if (!r) {
        require(r.error().rfind("Failed to decode image: ", 0) == 0, "decode failures say so");
        return;
    }
    require(r->tile_count == std::uint64_t{r->image_width / 8} * (r->image_height / 8),
            "tile count");
    require(r->unique_tile_count >= 1 && r->unique_tile_count <= r->tile_count + 1, "unique count");
    require(r->tiles.size() == 32 * r->unique_tile_count, "tile bytes");
    require(r->bat.size() == 2 * 8 * 4 && r->palettes.size() == 512, "BAT and palette bytes");
}

}  // namespace tess::fuzz
