// Export folders: the chosen path D/name.ext names the folder D/name, and every
// file of the export is D/name/name plus its own extension. Failures are one
// fixed text followed by the system's description and error number. The files
// of one export are one set: a failure leaves the earlier export's files as
// they were, rather than some of each. A link in the folder's place is
// followed, since the user may have put it there as any folder; a link at one
// of the files is replaced by the file, so that an export never writes outside
// its folder.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct ExportFolder {
    std::string folder;  // the folder itself, relative to the current directory when the path is
    std::string stem;
    std::string file(std::string_view extension) const;
};

// Works out the stem and the folder of `base_path` and creates the folder with
// every missing ancestor; an existing folder is used as it is. A path holding a
// NUL is refused: the system would only see the part before it.
std::expected<ExportFolder, std::string> prepare_export_folder(std::string_view base_path);

// One file of an export: its extension, its content, and the words put before
// the system's text when it cannot be written.
struct ExportFile {
    std::string_view extension;
    std::span<const std::uint8_t> bytes;
    std::string_view failure;
};

// Writes the files into the folder as one set, all of them or none.
std::expected<void, std::string> write_export_files(const ExportFolder& folder,
                                                    std::span<const ExportFile> files);

struct SaveBinariesArgs {
    std::string base_path;
    std::vector<std::uint8_t> bat_data;
    std::vector<std::uint8_t> tiles_data;
    std::vector<std::uint8_t> pal_data;
};

// Writes name.bat, name.tiles and name.pal into the export folder.
std::expected<void, std::string> save_binaries_to_disk(SaveBinariesArgs args);

}  // namespace tess
