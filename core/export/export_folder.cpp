#include "export/export_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/file_io.hpp"

namespace tess {
namespace {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t min, code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::unexpected<std::string> system_failure(std::string_view head, int error_number) {
    return std::unexpected(std::string(head) + os_error_text(error_number));
}

// One mkdir; a folder that is already there counts as made.
int make_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    const int error = errno;
    if (error != EEXIST) return error;
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

// mkdir -p: the folder, and first whatever ancestors are missing.
int create_folder(const std::string& folder) {
    const int error = make_folder(folder);
    if (error != ENOENT) return error;
    const std::size_t last_slash = folder.find_last_of('/');
    if (last_slash == std::string::npos) return error;
    const std::size_t parent_end = folder.find_last_not_of('/', last_slash);
    if (parent_end == std::string::npos) return error;
    if (const int parent_error = create_folder(folder.substr(0, parent_end + 1)))
        return parent_error;
    return make_folder(folder);
}

}  // namespace

std::string ExportFolder::file(std::string_view extension) const {
    return folder + "/" + stem + std::string(extension);
}

std::expected<ExportFolder, std::string> prepare_export_folder(std::string_view base_path) {
    if (base_path.find('\0') != std::string_view::npos)
        return std::unexpected("Invalid path: it contains a NUL character");
    const std::size_t end = base_path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::unexpected("Invalid path");
    const std::string_view trimmed = base_path.substr(0, end + 1);
    const std::size_t slash = trimmed.find_last_of('/');
    const std::string_view name =
        slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (name == "." || name == ".." || !is_valid_utf8(name)) return std::unexpected("Invalid path");

    // The name loses its last extension, unless its only "." starts it.
    const std::size_t dot = name.find_last_of('.');
    const std::string_view stem =
        dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    // "...x" would make the folder the parent or the grandparent itself.
    if (stem == "." || stem == "..") return std::unexpected("Invalid path");

    // A path with a name always has a parent; a bare name's is the current directory.
    std::string parent =
        slash == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, slash + 1));
    ExportFolder out;
    out.stem = std::string(stem);
    out.folder = parent + out.stem;
    if (const int error = create_folder(out.folder))
        return system_failure("Failed to create directory: ", error);
    return out;
}

std::string file_refusal_text(const std::string& path, std::string error) {
    struct stat st {};
    if (error == not_regular_file_text(path) && ::stat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return os_error_text(EISDIR);
    return error;
}

std::optional<std::string> write_whole_file(const std::string& path,
                                            std::span<const std::uint8_t> bytes) {
    auto error = write_regular_file(path, bytes, true);
    if (!error) return std::nullopt;
    return file_refusal_text(path, std::move(*error));
}

std::expected<void, std::string> save_binaries_to_disk(SaveBinariesArgs args) {
    const auto folder = prepare_export_folder(args.base_path);
    if (!folder) return std::unexpected(folder.error());
    const struct {
        const char* extension;
        const std::vector<std::uint8_t>& bytes;
        const char* failure;
    } files[] = {
        {".bat", args.bat_data, "Failed to write BAT file: "},
        {".tiles", args.tiles_data, "Failed to write tiles file: "},
        {".pal", args.pal_data, "Failed to write palette file: "},
    };
    for (const auto& f : files) {
        if (auto error = write_whole_file(folder->file(f.extension), f.bytes))
            return std::unexpected(f.failure + *error);
    }
    return {};
}

}  // namespace tess
