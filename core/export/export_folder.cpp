#include "export/export_folder.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/file_io.hpp"

namespace tess {
namespace {

// A NUL, which g_utf8_validate would refuse as well, is refused before.
bool is_utf8_name(std::string_view name) {
    return g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

// One mkdir; a folder that is already there counts as made.
int make_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    const int error = errno;
    if (error != EEXIST) return error;
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

// mkdir -p: the folder, and first whatever ancestors are missing. Not
// g_mkdir_with_parents: it reports a file in the folder's place as "Not a
// directory" where this gives the system's "File exists".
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
    if (name == "." || name == ".." || !is_utf8_name(name)) return std::unexpected("Invalid path");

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
        return std::unexpected("Failed to create directory: " + os_error_text(error));
    return out;
}

std::expected<void, std::string> write_export_files(const ExportFolder& folder,
                                                    std::span<const ExportFile> files) {
    std::vector<FileToWrite> set;
    set.reserve(files.size());
    for (const ExportFile& f : files) set.push_back({folder.file(f.extension), f.bytes});
    const auto written = write_whole_files(set, LinkAtPath::replace);
    if (written) return {};
    return std::unexpected(std::string(files[written.error().index].failure) +
                           written.error().text);
}

std::expected<void, std::string> save_binaries_to_disk(SaveBinariesArgs args) {
    const auto folder = prepare_export_folder(args.base_path);
    if (!folder) return std::unexpected(folder.error());
    const ExportFile files[] = {
        {".bat", args.bat_data, "Failed to write BAT file: "},
        {".tiles", args.tiles_data, "Failed to write tiles file: "},
        {".pal", args.pal_data, "Failed to write palette file: "},
    };
    return write_export_files(*folder, files);
}

}  // namespace tess
