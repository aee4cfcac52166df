/*
 * Tests html_report_document, one_decimal and save_html_report by searching the generated page for
 * exact HTML fragments, so any change to markup, spacing or French wording breaks these tests.
 * Most tests start from report_args and change one field. html_report_document is called with a
 * stem that becomes the title, the subtitle and the image name. save_html_report writes the PNG
 * and the page into a folder named after the stem of base_path. The failure cases check which
 * files are left on disk when a write goes wrong.
 */
#include "export/html_report.hpp"

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::tree;

// Three palettes, with tiles mapped only to palettes 0 and 2. Palette 1 is unused and gets no
// card.
HtmlReportArgs report_args() {
    HtmlReportArgs a;
    a.palettes = {
        {"#000000", "#FFFFFF", "#6DB6FF"}, {"#000000", "#FF0000"}, {"#000000", "#00FF00"}};
    a.tile_palette_map = {0, 0, 2, 2, 2};
    a.tile_count = 5;
    a.unique_tile_count = 3;
    a.vram_base_address = 0x4000;
    return a;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Relies on the value's own div ending right before the label div. rfind finds the value's closing
// tag, and the '>' before it marks where the value starts. For example, '>5</div><div
// class="stat-label">Tuiles totales' gives "5". A missing label returns a marker so that EXPECT_EQ
// prints something readable.
std::string stat_value(const std::string& doc, const std::string& label) {
    const std::size_t at = doc.find("<div class=\"stat-label\">" + label + "</div>");
    if (at == std::string::npos) return "(no " + label + ")";
    const std::size_t end = doc.rfind("</div>", at);
    const std::size_t start = doc.rfind('>', end) + 1;
    return doc.substr(start, end - start);
}

TEST(HtmlReport, StatisticsAndVramFigures) {
    struct Case {
        std::uint64_t tiles, unique;
        std::string dedup, bat, tile_bytes, total, share;
        bool warning;
    };
    // BAT is 2 × tiles, tile bytes are 32 × unique, and palettes add 512. Share is the total over
    // 65536, with one decimal. Deduplication is (tiles − unique) / tiles, and 0.0% when there are
    // no tiles. For example, 5 tiles and 3 unique give 40.0%, 10 + 96 + 512 = 618, and 618 / 65536
    // = 0.94% → "0.9". Unique above total gives a negative deduplication.
    const Case cases[] = {
        {5, 3, "40.0%", "10", "96", "618", "0.9", false},
        {0, 1, "0.0%", "0", "32", "544", "0.8", false},
        {4, 5, "-25.0%", "8", "160", "680", "1.0", false},
        // 2 x 4096 + 32 x 1776 + 512 = 65536 exactly: no overflow.
        {4096, 1776, "56.6%", "8192", "56832", "65536", "100.0", false},
        {4097, 1776, "56.7%", "8194", "56832", "65538", "100.0", true},
        {4096, 3824, "6.6%", "8192", "122368", "131072", "200.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tiles) + " tiles, " + std::to_string(c.unique) + " unique");
        HtmlReportArgs a = report_args();
        a.tile_count = c.tiles;
        a.unique_tile_count = c.unique;
        const std::string doc = html_report_document(a, "r");
        EXPECT_EQ(stat_value(doc, "Tuiles totales"), std::to_string(c.tiles));
        EXPECT_EQ(stat_value(doc, "Tuiles uniques"), std::to_string(c.unique));
        EXPECT_EQ(stat_value(doc, "Palettes"), "3");
        EXPECT_EQ(stat_value(doc, "Déduplication"), c.dedup);
        EXPECT_TRUE(has(doc, "<tr><td>BAT</td><td>" + c.bat + " octets</td></tr>"));
        EXPECT_TRUE(has(doc, "<tr><td>Tuiles (" + std::to_string(c.unique) + " × 32)</td><td>" +
                                 c.tile_bytes + " octets</td></tr>"));
        EXPECT_TRUE(has(doc, "<tr><td>Palettes (16 × 32)</td><td>512 octets</td></tr>"));
        EXPECT_TRUE(has(doc, "<tr><td><strong>Total</strong></td><td><strong>" + c.total +
                                 " octets</strong></td></tr>"));
        // The fill width is the raw share and is not clamped, so it reaches 200.0% in the last
        // case.
        EXPECT_TRUE(has(doc, "<div class=\"vram-fill\" style=\"width: " + c.share + "%\"></div>"));
        const std::string note = "<p style=\"font-size: 12px; color: #9aa4b2; margin-top: 4px;\">" +
                                 c.share + "% de 64 Ko ";
        // The warning appears only when the total is strictly above 65536. A total of exactly
        // 65536 shows 100.0% with no warning.
        EXPECT_TRUE(has(doc, note + (c.warning ? "<span class=\"warning\">(Dépassement!)</span></p>"
                                               : "</p>")));
    }
}

// The report's own texts, word for word and in the order they stand in the page.
TEST(HtmlReport, FixedTextsInOrder) {
    HtmlReportArgs a = report_args();
    a.settings = {{"resize", "lanczos"},   {"palettes", "3"},    {"dithering", "floyd"},
                  {"transparency", "Non"}, {"keepRatio", "Oui"}, {"width", "32"},
                  {"height", "28"}};
    const std::string doc = html_report_document(a, "scene");
    const std::string in_order[] = {
        "<!DOCTYPE html>\n<html lang=\"fr\">",
        "<meta charset=\"UTF-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
        "<title>Tessaline II - Rapport: scene</title>",
        "<h1>Tessaline II - Rapport de conversion</h1>",
        "<p class=\"subtitle\">scene</p>",
        "<h2>Image convertie</h2>",
        "<img src=\"scene.png\" alt=\"Image convertie\">",
        "<h2>Statistiques</h2>",
        "<div class=\"stat-label\">Tuiles totales</div>",
        "<div class=\"stat-label\">Tuiles uniques</div>",
        "<div class=\"stat-label\">Palettes</div>",
        "<div class=\"stat-label\">Déduplication</div>",
        "<h2>Mémoire VRAM</h2>",
        "<tr><td>BAT</td><td>10 octets</td></tr>",
        "<tr><td>Tuiles (3 × 32)</td><td>96 octets</td></tr>",
        "<tr><td>Palettes (16 × 32)</td><td>512 octets</td></tr>",
        "<tr><td><strong>Total</strong></td><td><strong>618 octets</strong></td></tr>",
        "% de 64 Ko </p>",
        "<h2>Paramètres</h2>",
        "<tr><td>Adresse VRAM</td><td>$4000</td></tr>",
        "<tr><td>Redimensionnement</td><td>lanczos</td></tr>",
        "<tr><td>Nombre de palettes</td><td>3</td></tr>",
        "<tr><td>Dithering</td><td>floyd</td></tr>",
        "<tr><td>Transparence</td><td>Non</td></tr>",
        "<tr><td>Conserver ratio</td><td>Oui</td></tr>",
        "<tr><td>Largeur (tuiles)</td><td>32</td></tr>",
        "<tr><td>Hauteur (tuiles)</td><td>28</td></tr>",
        "<h2>Palettes générées</h2>",
        "<div class=\"palette-header\">Palette 0 <span class=\"usage\">(2 tuiles)</span></div>",
        "<div class=\"palette-header\">Palette 2 <span class=\"usage\">(3 tuiles)</span></div>",
        "<footer>Généré par Tessaline II - Convertisseur d'images PC-Engine</footer>",
    };
    // Each search starts where the previous match ended, so a text found only earlier in the page
    // fails just like a missing one. Palette 1 is unused and must not appear between the cards for
    // palettes 0 and 2.
    std::size_t at = 0;
    for (const std::string& text : in_order) {
        const std::size_t found = doc.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
        at = found + text.size();
    }
    // A total of 618 bytes is far below 64 Ko, so the warning must not appear anywhere.
    EXPECT_EQ(doc.find("Dépassement"), std::string::npos);
}

TEST(HtmlReport, OneDecimal) {
    // The expectations follow rounding of the stored double. 0.35 is stored a little below 0.35
    // and gives "0.3", while 99.95 is stored a little above and carries over to "100.0". A small
    // negative value keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},     {40.0, "40.0"},   {-25.0, "-25.0"}, {0.35, "0.3"},
        {99.95, "100.0"}, {12.345, "12.3"}, {-0.06, "-0.1"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(one_decimal(value), text) << value;
}

TEST(HtmlReport, SettingsRowsInKeyOrder) {
    HtmlReportArgs a = report_args();
    EXPECT_TRUE(has(html_report_document(a, "r"),
                    "<tr><td>Adresse VRAM</td><td>$4000</td></tr>\n</table>"));
    // The unknown key is dropped, and the rows keep their fixed order. That order is not the
    // alphabetical order of the settings keys: resize comes before width.
    a.settings = {{"width", "32"}, {"resize", "lanczos"}, {"unknown", "x"}};
    EXPECT_TRUE(has(html_report_document(a, "r"),
                    "<tr><td>Adresse VRAM</td><td>$4000</td></tr>\n"
                    "<tr><td>Redimensionnement</td><td>lanczos</td></tr>\n"
                    "<tr><td>Largeur (tuiles)</td><td>32</td></tr>\n</table>"));
    // The keys are given in reverse report order, yet the rows must come out as resize, palettes,
    // dithering, transparency, keepRatio, width, height.
    a.settings = {{"height", "7"},         {"width", "6"},         {"keepRatio", "Oui"},
                  {"transparency", "Non"}, {"dithering", "floyd"}, {"palettes", "16"},
                  {"resize", "nearest"}};
    std::string rows;
    for (const auto& [label, value] : {std::pair{"Redimensionnement", "nearest"},
                                       {"Nombre de palettes", "16"},
                                       {"Dithering", "floyd"},
                                       {"Transparence", "Non"},
                                       {"Conserver ratio", "Oui"},
                                       {"Largeur (tuiles)", "6"},
                                       {"Hauteur (tuiles)", "7"}}) {
        rows += std::string("<tr><td>") + label + "</td><td>" + value + "</td></tr>\n";
    }
    EXPECT_TRUE(has(html_report_document(a, "r"), rows + "</table>"));

    // The address is uppercase hex after '$', padded to four digits, and 0x12345 still shows all
    // five digits.
    for (const auto& [base, text] :
         {std::pair{0u, "$0000"}, {16384u, "$4000"}, {0x12345u, "$12345"}}) {
        a.vram_base_address = base;
        EXPECT_TRUE(
            has(html_report_document(a, "r"), std::string("<td>Adresse VRAM</td><td>") + text))
            << text;
    }
}

TEST(HtmlReport, PaletteCards) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> palettes;
        std::vector<std::uint64_t> map;
        std::vector<std::string> headers;  // "p (n" for each card, in order
    };
    const std::vector<std::vector<std::string>> three = report_args().palettes;
    std::vector<std::vector<std::string>> eighteen(18, {"#000000"});
    // A card header reads "index (tile count". Only palettes 0 to 15 get a card. Map entries of 16
    // or more are not counted, even when eighteen palettes exist. Palette 0 gets a card with a
    // count of 0 when unused, unless there are no palettes at all.
    const Case cases[] = {
        {"unused palettes get no card, palette 0 always", three, {2, 2, 2}, {"0 (0", "2 (3"}},
        {"indices of 16 and more count nowhere", three, {0, 0, 16, 17, 1}, {"0 (2", "1 (1"}},
        {"no card past the sixteenth", eighteen, {0, 15, 16, 17}, {"0 (1", "15 (1"}},
        {"no palettes, no cards", {}, {0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HtmlReportArgs a = report_args();
        a.palettes = c.palettes;
        a.tile_palette_map = c.map;
        const std::string doc = html_report_document(a, "r");
        std::vector<std::string> headers;
        const std::string head = "<div class=\"palette-header\">Palette ";
        for (std::size_t at = doc.find(head); at != std::string::npos;
             at = doc.find(head, at + 1)) {
            const std::size_t start = at + head.size();
            // Takes the text from after "Palette " to " tuiles)". For example, '0 <span
            // class="usage">(2' becomes "0 (2".
            const std::string card = doc.substr(start, doc.find(" tuiles)", start) - start);
            headers.push_back(card.substr(0, card.find(' ')) + " (" +
                              card.substr(card.find('(') + 1));
        }
        EXPECT_EQ(headers, c.headers);
    }

    HtmlReportArgs a = report_args();
    // A palette may hold more than 16 colours, and each one still gets a swatch whose title shows
    // its index, here #16.
    a.palettes[0].resize(17, "#6DB6FF");
    const std::string doc = html_report_document(a, "r");
    EXPECT_TRUE(has(
        doc,
        "<div class=\"palette-header\">Palette 0 <span class=\"usage\">(2 tuiles)</span></div>"));
    EXPECT_TRUE(has(doc,
                    "<div class=\"color-swatch\" style=\"background-color: #6DB6FF;\" "
                    "title=\"#16: #6DB6FF\"></div>"));
    std::size_t swatches = 0;
    for (std::size_t at = doc.find("color-swatch\""); at != std::string::npos;
         at = doc.find("color-swatch\"", at + 1))
        ++swatches;
    // Palette 2 adds its two colours. Unused palette 1 adds none.
    EXPECT_EQ(swatches, 17u + 2u);  // palette 0 and palette 2
}

TEST(HtmlReport, ArgumentTextsAreEscaped) {
    HtmlReportArgs a = report_args();
    a.palettes[0][1] = "#FFF\"><script>x</script>";
    a.settings = {{"resize", "a&b <i>'q'</i>"}};
    // Text content gets &, <, >, " and ' as entities, while the image reference is percent-encoded
    // instead.
    const std::string doc = html_report_document(a, "R&D <1> \"x\" 'y'");
    EXPECT_FALSE(has(doc, "<script>"));
    EXPECT_FALSE(has(doc, "<i>"));
    EXPECT_TRUE(has(
        doc, "<title>Tessaline II - Rapport: R&amp;D &lt;1&gt; &quot;x&quot; &#39;y&#39;</title>"));
    EXPECT_TRUE(has(doc, "<p class=\"subtitle\">R&amp;D &lt;1&gt; &quot;x&quot; &#39;y&#39;</p>"));
    EXPECT_TRUE(
        has(doc, "<img src=\"R%26D%20%3C1%3E%20%22x%22%20%27y%27.png\" alt=\"Image convertie\">"));
    EXPECT_TRUE(has(doc, "<td>a&amp;b &lt;i&gt;&#39;q&#39;&lt;/i&gt;</td>"));
    EXPECT_TRUE(has(doc, "title=\"#1: #FFF&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""));

    // A text that is no colour never reaches the style, where it could add rules.
    a.palettes[0][1] = "red; background-image: url(http://example.invalid/x)";
    const std::string styled = html_report_document(a, "r");
    EXPECT_FALSE(has(styled, "background-color: red"));
    EXPECT_TRUE(has(styled, "style=\"background-color: ;\" title=\"#1: red; background-image"));
    EXPECT_TRUE(has(styled, "style=\"background-color: #6DB6FF;\""));

    // A NUL, which no document may hold, shows as U+FFFD.
    a.settings["width"] = std::string(
        "4\0"
        "2",
        3);
    a.palettes[0][2] = std::string("#6DB6FF\0", 8);
    const std::string with_nul = html_report_document(a, "r");
    EXPECT_EQ(with_nul.find('\0'), std::string::npos);
    EXPECT_TRUE(has(with_nul,
                    "<td>Largeur (tuiles)</td><td>4\xEF\xBF\xBD"
                    "2</td>"));
    EXPECT_TRUE(has(with_nul, "title=\"#2: #6DB6FF\xEF\xBF\xBD\""));
}

// Letters, digits and _ - . ~ stay as they are. Every other byte, including '/' and ':' and each
// byte of UTF-8 text, becomes %XX, so the name stays one relative segment. For example, "é" gives
// %C3%A9.
TEST(HtmlReport, PictureReferenceIsOnePathSegment) {
    const struct {
        std::string stem, src;
    } cases[] = {
        {"rapport", "rapport.png"},   {"Mon_export-2.v1~", "Mon_export-2.v1~.png"},
        {"a#b?c", "a%23b%3Fc.png"},   {"100%", "100%25.png"},
        {"x/y:z", "x%2Fy%3Az.png"},  // ":" would read as a scheme
        {"été", "%C3%A9t%C3%A9.png"}, {"a&b", "a%26b.png"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(has(html_report_document(report_args(), c.stem),
                        "<img src=\"" + c.src + "\" alt=\"Image convertie\">"))
            << c.stem;
    }
}

// The missing "rapports" parent is created, and the output folder is named after the stem of
// base_path. The page equals html_report_document for that stem.
TEST(SaveHtmlReport, WritesThePngAsItCameThenTheReport) {
    TempDir dir;
    HtmlReportArgs a = report_args();
    a.base_path = dir / "rapports/Été & <co>.html";
    // These bytes are not a valid PNG, so the exact match below shows they are written without
    // being decoded.
    a.image_data = {0, 1, 2, 254, 255};  // never decoded
    ASSERT_TRUE(save_html_report(a));
    const fs::path folder = dir.path / "rapports" / "Été & <co>";
    EXPECT_EQ(read_bytes(folder / "Été & <co>.png"), a.image_data);
    const std::string doc = read_text(folder / "Été & <co>.html");
    EXPECT_EQ(doc, html_report_document(a, "Été & <co>"));
    EXPECT_EQ(doc.rfind("<!DOCTYPE html>\n<html lang=\"fr\">", 0), 0u);
    EXPECT_TRUE(has(doc, "<img src=\"%C3%89t%C3%A9%20%26%20%3Cco%3E.png\""));
}

TEST(SaveHtmlReport, Failures) {
    struct Case {
        const char* name;
        const char* in_the_way;  // a folder made under the temp dir first
        std::string error;
        std::vector<std::string> left;  // beside an earlier r.png, unless that is in the way
    };
    // A folder put where a file must go makes that write fail. In the second case the earlier
    // r.png keeps its "earlier" text, so the new PNG is not put in place before the page has been
    // written.
    const Case cases[] = {
        {"the png cannot be written",
         "r/r.png",
         "Failed to write image: Is a directory (os error 21)",
         {"r", "r/r.png"}},
        {"the report cannot be written",
         "r/r.html",
         "Failed to write HTML file: Is a directory (os error 21)",
         {"r", "r/r.html", "r/r.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path / c.in_the_way);
        const fs::path earlier_png = dir.path / "r/r.png";
        // Skipped in the first case, where r/r.png is already a folder.
        if (!fs::exists(earlier_png)) std::ofstream(earlier_png) << "earlier";
        HtmlReportArgs a = report_args();
        a.base_path = dir / "r.html";
        a.image_data = {7};
        const auto saved = save_html_report(a);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(tree(dir.path), c.left);
        // The picture and its report are one set: neither is replaced alone.
        if (fs::is_regular_file(earlier_png)) {
            EXPECT_EQ(read_text(earlier_png), "earlier");
        }
    }
    HtmlReportArgs a = report_args();
    // An empty base_path is rejected before anything is written.
    a.base_path = "";
    EXPECT_EQ(save_html_report(a).error(), "Invalid path");
}

}  // namespace
}  // namespace tess
