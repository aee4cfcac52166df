// save_html_report: the converted picture's PNG, written as it came, and beside it
// a French HTML report: statistics, video-memory use, the settings and the
// palettes. Every text taken from the arguments is HTML-escaped, a NUL
// written as U+FFFD. The PNG and the report are written as one set.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct HtmlReportArgs {
    std::string base_path;
    std::vector<std::uint8_t> image_data;  // a PNG file's bytes, never decoded
    std::vector<std::vector<std::string>> palettes;
    std::vector<std::uint64_t> tile_palette_map;
    std::uint64_t tile_count = 0;
    std::uint64_t unique_tile_count = 0;
    std::uint32_t vram_base_address = 0;
    std::map<std::string, std::string> settings;  // setting name -> value text
};

std::expected<void, std::string> save_html_report(HtmlReportArgs args);

// The report document for the export named `stem`.
std::string html_report_document(const HtmlReportArgs& args, std::string_view stem);

std::string html_escape(std::string_view text);

// Every byte but the unreserved ASCII letters, digits and "-._~" as %XX, so that
// the text is one path segment of a URI reference.
std::string uri_path_escape(std::string_view text);

// One digit after the point, correctly rounded ("-25.0", "100.0").
std::string one_decimal(double value);

}  // namespace tess
