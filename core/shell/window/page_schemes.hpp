// The two URI schemes of the webview: "app" serves the page files out of the
// bundle by path; "localfile" serves picture files from disk so that the page can
// show the source picture, and nothing else.
#pragma once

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
// shows pictures from itself, data and blob URLs and the local-file scheme, and
// holds no frame, object or plug-in, so nothing else in it can reach the shell.
inline constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: localfile:; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The real path of the picture named by the still percent-encoded path of a
// localfile URL, or why it is refused.
std::expected<std::string, std::string> resolve_local_file(const AppContext& ctx,
                                                           std::string_view encoded_path);

std::string page_mime_type(std::string_view path);

// Registers both schemes on `web` (once per web context). `ctx` must outlive it.
void register_page_schemes(WebKitWebContext* web, const AppContext& ctx);

}  // namespace tess
