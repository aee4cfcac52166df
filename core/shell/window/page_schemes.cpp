/*
 * Serves the two custom URI schemes the webview loads from. The page scheme returns the program's
 * page files from a resource bundle, found through ctx.page_files and sent with the page's content
 * security policy. The local-file scheme serves a picture from disk only after resolve_local_file
 * has decoded the path once, refused NULs, dot segments and non-picture names, and followed links
 * to a regular file, and after judge_page_picture has read its header from the same open
 * descriptor. Refusals the page can act on come back as JSON bodies with an HTTP status.
 * register_page_schemes installs both handlers with the context as their data and marks both
 * schemes secure, the local one also CORS-enabled.
 */
#include "shell/window/page_schemes.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/file_io.hpp"
#include "engine/picture_formats.hpp"
#include "engine/picture_header.hpp"

namespace tess {
namespace {

// Every %XX decoded, a NUL too (the caller refuses it); a "%" without two hex
// digits after it is refused.
std::expected<std::string, std::string> percent_decode(std::string_view s) {
    // An escaped slash becomes a real one here: "/a%2F..%2Fb.png" decodes to "/a/../b.png", which
    // the dot-segment check then refuses. A bad escape makes this return null.
    GBytes* bytes = g_uri_unescape_bytes(s.data(), static_cast<gssize>(s.size()), nullptr, nullptr);
    if (!bytes) return std::unexpected(std::string("malformed percent-escape"));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // For an empty result the data pointer may be null. Passing size keeps any decoded NUL, so the
    // caller can refuse it.
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Finishes `request` with `stream` of `size` bytes (-1: unknown) and one header.
void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                 const char* content_type, const char* header, const std::string& value) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // The headers object goes to the response and is not freed here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, header, value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    const auto& ctx = *static_cast<const AppContext*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const auto file = ctx.page_files.find(path);
    // Only paths listed in page_files are served; anything else in the bundle is unreachable
    // through this scheme.
    if (file == ctx.page_files.end()) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "no page file " + path);
        return;
    }
    GBytes* bytes = g_resource_lookup_data(ctx.bundle, file->second.c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // A listed name missing from the bundle is reported the same way as an unlisted one.
    if (!bytes) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "no page file " + path);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The MIME type comes from the suffix of the request path, not from the resource name.
    finish_with(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                page_mime_type(path).c_str(), "Content-Security-Policy", std::string(PAGE_POLICY));
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

const char* picture_mime_type(std::string_view path) {
    // The text after the last dot names the format: "/pics/cat.png" looks up "png". A name with no
    // dot, or an unknown format, gets application/octet-stream.
    const auto dot = path.rfind('.');
    const PictureFormat* format =
        dot == std::string_view::npos ? nullptr : picture_format(path.substr(dot + 1));
    return format ? format->mime_type.data() : "application/octet-stream";
}

// A refusal the page can read back (it fetches the address again when its
// picture does not load): the status says which kind, the body says why.
void finish_refused(WebKitURISchemeRequest* request, guint status, const nlohmann::json& reason) {
    // The caller chooses the status: 415 for "not-a-picture", 413 for "too-large" and
    // "oversized-file".
    const std::string body = reason.dump();
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Without this header the page's origin could not read the refusal body from another scheme.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", PAGE_ORIGIN.data());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
    const auto& ctx = *static_cast<const AppContext*>(data);
    // The path as written in the URI: decoded here, once, so that no escape hides a
    // separator or a dot segment from the checks.
    GError* error = nullptr;
    // ENCODED_PATH keeps the escapes in the path, so resolve_local_file decodes them itself. If
    // the URI cannot be parsed, the request fails as an invalid argument.
    GUri* uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, &error);
    if (!uri) {
        finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, error->message);
        g_error_free(error);
        return;
    }
    // The path string belongs to uri, so it is used before uri is released.
    const auto resolved = resolve_local_file(ctx, g_uri_get_path(uri));
    g_uri_unref(uri);
    if (!resolved) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, resolved.error());
        return;
    }
    // Judged and served from one open file, so a file replaced meanwhile is not
    // served on the strength of the old one's header.
    auto opened = open_regular_file(*resolved, true);
    if (!opened) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, opened.error().text);
        return;
    }
    // The header is read from the descriptor that will be streamed, not from the path again.
    const auto judged = judge_page_picture(opened->get(), *resolved);
    if (!judged.refusal.empty()) {
        // width, height and limit let the page tell the user which bound was crossed; the reason
        // is the readable text.
        finish_refused(request, judged.kind == "not-a-picture" ? 415 : 413,
                       {{"refused", judged.kind},
                        {"width", judged.width},
                        {"height", judged.height},
                        {"limit", PAGE_PICTURE_BUDGET},
                        {"reason", judged.refusal}});
        return;
    }
    // Streamed: read on GLib's worker threads as the webview takes it, never
    // held here whole.
    GInputStream* stream = g_unix_input_stream_new(opened->release(), TRUE);
    // The page draws the picture on canvases and reads their pixels back.
    finish_with(request, stream, static_cast<gint64>(judged.file_bytes),
                picture_mime_type(*resolved), "Access-Control-Allow-Origin",
                std::string(PAGE_ORIGIN));
    g_object_unref(stream);
}

}  // namespace

// An empty refusal means the picture may be shown, and kind names the refusal. A failing fstat is
// reported as "not-a-picture", and file_bytes then stays unset.
PageJudgement judge_page_picture(int fd, const std::string& path) {
    PageJudgement out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.kind = "not-a-picture";
        out.refusal = os_error_text(errno);
        return out;
    }
    out.file_bytes = static_cast<std::uint64_t>(st.st_size);
    const auto header = read_picture_header(fd, path);
    if (!header) {
        out.kind = "not-a-picture";
        out.refusal = header.error();
        return out;
    }
    out.width = header->width;
    out.height = header->height;
    // The product is taken in 64 bits: 70000 x 70000 is 4,900,000,000, more than a 32-bit unsigned
    // value holds.
    const std::uint64_t pixels = std::uint64_t{out.width} * out.height;
    if (pixels > PAGE_PICTURE_BUDGET) {
        out.kind = "too-large";
        out.refusal = "Picture too large to show: " + std::to_string(out.width) + " x " +
                      std::to_string(out.height) + " pixels (at most " +
                      std::to_string(PAGE_PICTURE_BUDGET) + ")";
    } else if (out.file_bytes > MAX_PAGE_FILE_BYTES_PER_PIXEL * pixels + PAGE_FILE_SLACK_BYTES) {
        out.kind = "oversized-file";
        out.refusal = "\"" + path + "\" holds " + std::to_string(out.file_bytes) +
                      " bytes, far more than a picture of " + std::to_string(out.width) + " x " +
                      std::to_string(out.height) + " pixels needs";
    }
    return out;
}

std::string page_mime_type(std::string_view path) {
    // The suffixes are case-sensitive: "index.HTML" is served as application/octet-stream.
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::expected<std::string, std::string> resolve_local_file(const AppContext& ctx,
                                                           std::string_view encoded_path) {
    // The checks run in order: decode, absolute path, NUL, dot segments, extension of the given
    // name, realpath, extension of the real name, regular file.
    auto decoded = percent_decode(encoded_path);
    if (!decoded) return std::unexpected(decoded.error());
    const std::string& path = *decoded;
    if (path.empty() || path.front() != '/')
        return std::unexpected(std::string("not an absolute path"));
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("NUL in path"));
    // Walks the parts between slashes until start passes the end. "/a//b/" gives "a", "", "b" and
    // "", all accepted, while "/a/../b.png" is refused.
    for (std::size_t start = 1; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view part = std::string_view(path).substr(start, end - start);
        if (part == "." || part == "..") return std::unexpected(std::string("dot segment in path"));
        start = end + 1;
    }
    if (!has_picture_extension(ctx, path)) return std::unexpected("not a picture file: " + path);
    char real[PATH_MAX];
    // realpath resolves every link and fails for a file that does not exist, so nothing past this
    // point works on a dangling name.
    if (!::realpath(path.c_str(), real)) return std::unexpected("cannot resolve " + path);
    // A link named like a picture must lead to a picture too.
    if (!has_picture_extension(ctx, real))
        return std::unexpected(std::string("link to a file that is not a picture"));
    struct stat st {};
    // A directory named like a picture, such as "x.png", is refused here.
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("not a regular file"));
    return std::string(real);
}

void register_page_schemes(WebKitWebContext* web, const AppContext& ctx) {
    // The handlers cast the data back to const. No destroy notify is given, so ctx must stay alive
    // as long as the web context can call them.
    auto* data = const_cast<AppContext*>(&ctx);
    webkit_web_context_register_uri_scheme(web, std::string(PAGE_SCHEME).c_str(), serve_page_file,
                                           data, nullptr);
    webkit_web_context_register_uri_scheme(web, std::string(LOCAL_FILE_SCHEME).c_str(),
                                           serve_local_file, data, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Both schemes are registered as secure; only the local-file scheme is CORS-enabled, which
    // lets the page read its pictures back from canvases.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(PAGE_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(LOCAL_FILE_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(LOCAL_FILE_SCHEME).c_str());
}

}  // namespace tess
