// The two URI schemes of the webview: "app" serves the page files out of the
// bundle by path; "localfile" serves picture files from disk so that the page can
// show the source picture, and nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/window/app_context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tess {

inline constexpr std::string_view PAGE_SCHEME = "app";
inline constexpr std::string_view LOCAL_FILE_SCHEME = "localfile";
inline constexpr std::string_view PAGE_ORIGIN = "app://localhost";

// Sent with every page file: the page runs its own script and style sheet only,
// shows pictures from itself, data and blob URLs and the local-file scheme (which
// it may also ask why a picture was refused), and
// holds no frame, object or plug-in, so nothing else in it can reach the shell.
inline constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: localfile:; connect-src 'self' localfile:; object-src 'none'; "
    "frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The real path of the picture named by the still percent-encoded path of a
// localfile URL, or why it is refused.
std::expected<std::string, std::string> resolve_local_file(const AppContext& ctx,
                                                           std::string_view encoded_path);

// What the local-file scheme gives the page to show, in pixels. The webview holds
// a shown picture decoded, and the page builds from it the dither mask (a canvas
// of the picture's size and its first history snapshot), the palette-groups
// overlay (another such canvas) and, for a conversion with the mask on, the
// mask's values: about 45 bytes a pixel at the peak. Measured with the mask and
// groups editors open and one conversion with a painted mask done, the web
// process peaked at 1.2 GiB for a picture of this size (5657 x 4242), within the
// 1.5 GiB that the page may use; a 24-megapixel camera's photo is shown. A
// larger picture is not served: the page says it cannot be shown, and the
// conversion decodes it natively within the engine's own limits.
inline constexpr std::uint64_t PAGE_PICTURE_BUDGET = 24'000'000;
// A file far larger than its picture needs (16-bit RGBA stored uncompressed,
// and room for metadata) would be held whole by the webview for nothing.
inline constexpr std::uint64_t MAX_PAGE_FILE_BYTES_PER_PIXEL = 8;
inline constexpr std::uint64_t PAGE_FILE_SLACK_BYTES = std::uint64_t{64} << 20;

struct PageJudgement {
    std::string refusal;  // empty: served
    // "too-large", "not-a-picture" or "oversized-file", for the page's own words
    std::string_view kind;
    std::uint32_t width = 0, height = 0;
    std::uint64_t file_bytes = 0;
};

// Whether the picture open at `fd` (named `path`) is served to the page: its
// header read, its kind checked against its name, its size against the budget.
PageJudgement judge_page_picture(int fd, const std::string& path);

std::string page_mime_type(std::string_view path);

// Registers both schemes on `web` (once per web context). `ctx` must outlive it.
void register_page_schemes(WebKitWebContext* web, const AppContext& ctx);

}  // namespace tess
