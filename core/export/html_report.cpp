/*
 * Builds the conversion report as one HTML page with its style inline: statistics, a VRAM
 * estimate, the chosen settings and a card per used palette, with the converted PNG beside it as a
 * relative link. save_html_report prepares the export folder, builds the whole document from the
 * folder's stem, then hands the PNG and the HTML to write_export_files together. Text from outside
 * goes through html_escape; the PNG's name is also percent-escaped for the link, and a palette
 * colour enters a style only once parse_hex_color accepts it.
 */
#include "export/html_report.hpp"

#include <array>
#include <cstdio>

#include "engine/color_text.hpp"
#include "engine/console_format.hpp"
#include "engine/file_io.hpp"
#include "engine/hex_digits.hpp"
#include "export/export_folder.hpp"
#include "export/hex_text.hpp"

namespace tess {
namespace {

using std::to_string;

// The settings the report shows, in this order, with their row labels.
constexpr std::pair<std::string_view, std::string_view> SETTING_ROWS[] = {
    {"resize", "Redimensionnement"},  {"palettes", "Nombre de palettes"},
    {"dithering", "Dithering"},       {"transparency", "Transparence"},
    {"keepRatio", "Conserver ratio"}, {"width", "Largeur (tuiles)"},
    {"height", "Hauteur (tuiles)"},
};

// Inlined in a style element, so the report needs no file besides the PNG.
constexpr std::string_view STYLE_SHEET = R"css(
* { box-sizing: border-box; margin: 0; padding: 0; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; background: #0f1116; color: #e7e9ee; padding: 24px; line-height: 1.6; }
.container { max-width: 1200px; margin: 0 auto; }
h1 { font-size: 24px; margin-bottom: 8px; }
h2 { font-size: 18px; margin: 24px 0 12px; color: #aab3c2; }
.subtitle { color: #9aa4b2; font-size: 14px; margin-bottom: 24px; }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 24px; }
@media (max-width: 800px) { .grid { grid-template-columns: 1fr; } }
.card { background: #151924; border: 1px solid #1f2432; border-radius: 12px; padding: 16px; }
.image-preview { text-align: center; background: #0d1016; border-radius: 8px; padding: 16px; }
.image-preview img { max-width: 100%; image-rendering: pixelated; border: 1px solid #2a3142; }
table { width: 100%; border-collapse: collapse; }
td { padding: 8px 12px; border-bottom: 1px solid #2a3142; }
td:first-child { color: #aab3c2; }
td:last-child { text-align: right; font-family: monospace; }
.palettes-grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(200px, 1fr)); gap: 12px; }
.palette-card { background: #0d1016; border: 1px solid #2a3142; border-radius: 8px; padding: 10px; }
.palette-header { font-size: 12px; color: #9aa4b2; margin-bottom: 8px; }
.palette-header .usage { color: #6a7a9a; }
.palette-colors { display: grid; grid-template-columns: repeat(8, 1fr); gap: 3px; }
.color-swatch { aspect-ratio: 1; border-radius: 3px; border: 1px solid #2a3142; }
.stat-value { font-size: 24px; font-weight: 600; color: #4f76ff; }
.stat-label { font-size: 12px; color: #9aa4b2; }
.stats-grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: 16px; text-align: center; }
.vram-bar { height: 8px; background: #2a3142; border-radius: 4px; overflow: hidden; margin-top: 8px; }
.vram-fill { height: 100%; background: linear-gradient(90deg, #4f76ff, #6a4bff); border-radius: 4px; }
.warning { color: #ff6b6b; }
footer { text-align: center; margin-top: 32px; padding-top: 16px; border-top: 1px solid #2a3142; color: #6a7a9a; font-size: 12px; }
)css";

// The value and label go in as given; the callers here pass numbers and fixed labels.
std::string stat_cell(const std::string& value, std::string_view label) {
    return "<div><div class=\"stat-value\">" + value + "</div><div class=\"stat-label\">" +
           std::string(label) + "</div></div>\n";
}

// Label and value are written as markup, which lets the total row wrap both in strong tags;
// outside text must be escaped before it gets here.
std::string row(const std::string& label, const std::string& value) {
    return "<tr><td>" + label + "</td><td>" + value + "</td></tr>\n";
}

std::string palette_cards(const HtmlReportArgs& args) {
    // Tiles per palette number; a map entry of PALETTE_COUNT or more is counted nowhere.
    std::array<std::uint64_t, PALETTE_COUNT> usage{};
    for (const std::uint64_t p : args.tile_palette_map) {
        if (p < usage.size()) ++usage[p];
    }
    std::string out;
    // At most PALETTE_COUNT cards, even when more palettes arrived.
    for (std::size_t p = 0; p < args.palettes.size() && p < PALETTE_COUNT; ++p) {
        // Palette 0 always gets a card; any other only when at least one tile uses it.
        if (p != 0 && usage[p] == 0) continue;
        out += "<div class=\"palette-card\">\n<div class=\"palette-header\">Palette " +
               to_string(p) + " <span class=\"usage\">(" + to_string(usage[p]) +
               " tuiles)</span></div>\n";
        out += "<div class=\"palette-colors\">\n";
        const auto& palette = args.palettes[p];
        for (std::size_t j = 0; j < palette.size(); ++j) {
            const std::string color_text = html_escape(palette[j]);
            // Only a colour text goes into the style: anything else could add rules
            // of its own there (a url() that loads from outside, say).
            const std::string fill = parse_hex_color(palette[j]) ? color_text : std::string();
            out += "<div class=\"color-swatch\" style=\"background-color: " + fill +
                   ";\" title=\"#" + to_string(j) + ": " + color_text + "\"></div>\n";
        }
        out += "</div>\n</div>\n";
    }
    return out;
}

// The VRAM base first, then the settings the report knows, in its order.
std::string settings_rows(const HtmlReportArgs& args) {
    // At least four hex digits: 0x4000 gives "$4000", 0x12345 gives "$12345".
    std::string out = row("Adresse VRAM", dollar_hex(args.vram_base_address, 4));
    for (const auto& [key, label] : SETTING_ROWS) {
        // A setting the page did not send is skipped; its value is escaped, its label is fixed.
        const auto it = args.settings.find(std::string(key));
        if (it != args.settings.end()) out += row(std::string(label), html_escape(it->second));
    }
    return out;
}

}  // namespace

// Covers the five characters that matter between tags and inside quoted attributes of either kind;
// other bytes, UTF-8 included, pass unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // A NUL is no character a document may hold: U+FFFD shows where it was.
            case '\0':
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Keeps only the unreserved characters of URI syntax and writes every other byte as % and two hex
// digits, so "a b#c" becomes "a%20b%23c".
std::string uri_path_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                                b == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            append_hex(out, b, 2);
        }
    }
    return out;
}

// One decimal, rounded by printf: 75.04 gives "75.0", 12.36 gives "12.4".
std::string one_decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// stem_text is the raw stem; each use below escapes it for its own context.
std::string html_report_document(const HtmlReportArgs& args, std::string_view stem_text) {
    const std::string stem = html_escape(stem_text);
    // The PNG beside the report, as a relative reference: a "#" or "?" in the
    // name would otherwise start a fragment or a query, and a "%" an escape.
    const std::string png_reference = html_escape(uri_path_escape(stem_text) + ".png");
    // Share of tiles saved by deduplication: 100 tiles with 25 unique give (1 - 0.25) * 100 = 75;
    // no tiles gives 0, with no division by zero.
    const double dedup = args.tile_count > 0 ? (1.0 - static_cast<double>(args.unique_tile_count) /
                                                          static_cast<double>(args.tile_count)) *
                                                   100.0
                                             : 0.0;
    // One BAT word per picture tile, whatever the BAT's own width and height.
    const std::uint64_t bat_bytes = args.tile_count * BAT_WORD_BYTES;
    const std::uint64_t tile_bytes = args.unique_tile_count * PATTERN_BYTES;
    // All the console's palettes, whatever the number received.
    const std::uint64_t palette_bytes = PALETTE_BYTES;
    const std::uint64_t total = bat_bytes + tile_bytes + palette_bytes;
    // The fill bar's width in percent; .vram-bar has overflow: hidden, so a share over 100 stays
    // within the bar, and the overflow flag adds the warning.
    const std::string share = one_decimal(static_cast<double>(total) / VRAM_BYTES * 100.0);
    const bool overflow = total > VRAM_BYTES;

    std::string d;
    // The page is in French, matching its labels, and declares UTF-8 for the accented ones.
    d += "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"UTF-8\">\n";
    d += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    // The stem is escaped once and used in both the title and the subtitle.
    d += "<title>Tessaline II - Rapport: " + stem + "</title>\n";
    d += "<style>" + std::string(STYLE_SHEET) +
         "</style>\n</head>\n<body>\n<div class=\"container\">\n";
    d += "<h1>Tessaline II - Rapport de conversion</h1>\n";
    d += "<p class=\"subtitle\">" + stem + "</p>\n";
    d += "<div class=\"grid\">\n";
    d +=
        "<div class=\"card\">\n<h2>Image convertie</h2>\n<div class=\"image-preview\"><img src=\"" +
        png_reference + "\" alt=\"Image convertie\"></div>\n</div>\n";
    d += "<div class=\"card\">\n<h2>Statistiques</h2>\n<div class=\"stats-grid\">\n";
    d += stat_cell(to_string(args.tile_count), "Tuiles totales");
    d += stat_cell(to_string(args.unique_tile_count), "Tuiles uniques");
    // Counts the palettes received, while the palette bytes count all the console's.
    d += stat_cell(to_string(args.palettes.size()), "Palettes");
    d += stat_cell(one_decimal(dedup) + "%", "Déduplication");
    d += "</div>\n<h2>Mémoire VRAM</h2>\n<table>\n";
    d += row("BAT", to_string(bat_bytes) + " octets");
    d +=
        row("Tuiles (" + to_string(args.unique_tile_count) + " × " + to_string(PATTERN_BYTES) + ")",
            to_string(tile_bytes) + " octets");
    d += row("Palettes (" + to_string(PALETTE_COUNT) + " × " + to_string(BYTES_PER_PALETTE) + ")",
             to_string(palette_bytes) + " octets");
    d += row("<strong>Total</strong>", "<strong>" + to_string(total) + " octets</strong>");
    d += "</table>\n<div class=\"vram-bar\"><div class=\"vram-fill\" style=\"width: " + share +
         "%\"></div></div>\n";
    d += "<p style=\"font-size: 12px; color: #9aa4b2; margin-top: 4px;\">" + share + "% de 64 Ko " +
         (overflow ? "<span class=\"warning\">(Dépassement!)</span>" : "") + "</p>\n";
    d += "<h2>Paramètres</h2>\n<table>\n" + settings_rows(args) + "</table>\n";
    d += "</div>\n</div>\n";
    d += "<h2>Palettes générées</h2>\n<div class=\"palettes-grid\">\n" + palette_cards(args) +
         "</div>\n";
    d += "<footer>Généré par Tessaline II - Convertisseur d'images PC-Engine</footer>\n";
    d += "</div>\n</body>\n</html>\n";
    return d;
}

// The folder is prepared first, since the stem used inside the document comes from it.
std::expected<void, std::string> save_html_report(HtmlReportArgs args) {
    const auto folder = prepare_export_folder(args.base_path);
    if (!folder) return std::unexpected(folder.error());
    // Built before anything is written: the picture and its report are one set.
    const std::string document = html_report_document(args, folder->stem);
    // The document's bytes are viewed in place through a span; document lives until the write
    // returns.
    const ExportFile files[] = {
        {".png", args.image_data, "Failed to write image: "},
        {".html",
         {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()},
         "Failed to write HTML file: "},
    };
    // Both files go through one call, so they are written as one set.
    return write_export_files(*folder, files);
}

}  // namespace tess
