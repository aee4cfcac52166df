// The clustering log: its text, made from the clustering's trace, and its file
// "tessaline_clustering.log" in the system's temporary folder, overwritten by
// every conversion. The log never changes a result.
#include "engine/clustering_log.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine/file_io.hpp"

namespace tess {
namespace {

// ["a", "b"] of the first `most` texts.
void append_color_list(std::string& log, const Palette& palette, std::size_t most) {
    log += '[';
    const std::size_t n = std::min(most, palette.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) log += ", ";
        log += '"';
        log += palette[i];
        log += '"';
    }
    log += ']';
}

}  // namespace

std::string clustering_log_text(const ClusteringTrace& trace) {
    std::string log = "=== CLUSTERING LOG ===\n\nSeed: " + std::to_string(trace.seed) +
                      "\n\nInitial clusters (after seeding):\n";
    for (std::size_t p = 0; p < trace.initial.size(); ++p) {
        const Palette& palette = trace.initial[p];
        if (palette.size() < 2) continue;
        log +=
            "  Palette " + std::to_string(p) + ": " + std::to_string(palette.size()) + " colors: ";
        append_color_list(log, palette, 5);
        log += '\n';
    }
    log += '\n';
    for (std::size_t k = 0; k < trace.iterations.size(); ++k) {
        const ClusteringTrace::Iteration& iteration = trace.iterations[k];
        log += "--- Iteration " + std::to_string(k + 1) + " ---\n";
        for (std::size_t p = 0; p < iteration.palettes.size(); ++p) {
            const Palette& palette = iteration.palettes[p];
            const std::uint64_t tiles = p < iteration.tiles.size() ? iteration.tiles[p] : 0;
            if (tiles == 0 && palette.size() == 1) continue;
            log += "  Palette " + std::to_string(p) + " (" + std::to_string(tiles) +
                   " tiles): " + std::to_string(palette.size()) + " colors\n    Colors: ";
            append_color_list(log, palette, 8);
            log += '\n';
        }
        log += '\n';
    }
    return log;
}

std::string clustering_log_path() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::filesystem::path full = std::filesystem::absolute(dir, ec);
    if (ec) full = dir;
    return (full / "tessaline_clustering.log").string();
}

// Written in one piece, and only into a regular file: a link planted at the
// path is not followed and a FIFO there does not block. The log never changes
// the result, so a failure only changes the diagnostic line, which never claims
// a write that did not happen.
void write_clustering_log(const std::string& text) {
    const std::string path = clustering_log_path();
    const auto failure =
        write_regular_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                           {.links = LinkAtPath::refuse, .durable = false});
    std::string line;
    if (!failure) {
        line = "Clustering log written to: \"" + path + "\"\n";
    } else if (failure->starts_with("\"" + path + "\"")) {
        line = "Clustering log not written: " + *failure + "\n";
    } else {
        line = "Clustering log not written: \"" + path + "\": " + *failure + "\n";
    }
    std::fputs(line.c_str(), stderr);
}

}  // namespace tess
