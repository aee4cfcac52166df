// File access that never blocks on a FIFO or device and never reads or writes
// anything but a regular file: the path is opened non-blocking, the open file is
// checked with fstat, and only that same open file is then read, so nothing can
// be swapped in between the check and the use. A write replaces a file rather
// than writing into it, and files that belong together are replaced as one set.
//
// Refusals: "\"PATH\" is not a regular file" (FIFO, device, socket, directory, or
// a link to one), "\"PATH\" is empty" where an empty file is refused, and
// "\"PATH\" is too large (N bytes, at most M)". A failing open, read, write or
// close gives the system's text alone, as os_error_text writes it, so that each
// caller puts its own words in front ("Failed to read project file: ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tess {

// "<system's description> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// "\"PATH\" is not a regular file" and the other refusals above.
std::string not_regular_file_text(const std::string& path);
std::string empty_file_text(const std::string& path);

// Owns a file descriptor and closes it once.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes now; the errno of a failed close, or 0.
    int close();

  private:
    int fd_ = -1;
};

// Why a file was not opened: the errno when the system failed (the text is then
// os_error_text of it), or 0 when the file itself was refused; the text to report.
struct OpenFailure {
    int error_number = 0;
    std::string text;
};

// The path opened for reading, blocking mode restored, once fstat has shown a
// regular file; with `refuse_empty`, a file of 0 bytes is refused as well.
std::expected<UniqueFd, OpenFailure> open_regular_file(const std::string& path, bool refuse_empty);

// The whole of a regular file of at most `max_bytes` bytes.
std::expected<std::string, std::string> read_regular_file(const std::string& path,
                                                          std::uint64_t max_bytes);

// pread from `offset` until `size` bytes or the end of the file; the count read,
// short also when a read fails.
std::size_t read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size);

// What a write does with a symbolic link at its path.
enum class LinkAtPath {
    // Writes the file the link leads to, in that file's folder: a path the user
    // picked, where a link is theirs.
    follow,
    // Puts the new file in the link's place: a file the program names in a
    // folder, which must not lead out of it.
    replace,
    // Refuses with the not-regular text: a fixed name in a shared folder.
    refuse,
};

struct WriteRule {
    LinkAtPath links = LinkAtPath::follow;
    // The new content reaches the disk before it replaces an earlier file, so
    // that a crash of the system leaves one of the two whole.
    bool durable = true;
};

// Creates `path` or replaces the regular file there with `bytes`: written whole
// under a temporary name beside it, then renamed over it, so that the file is at
// every moment the old one or the new one, never a mix; a failure removes the
// temporary file and leaves the old one as it was. A replaced file keeps its
// mode; a new one gets what the file-creation mask leaves of rw for all.
// What is there is first opened for writing, so that a folder, a FIFO, a device
// or a read-only file is refused as a write into it would be. A folder that
// takes no new name but holds a writable file gets that file written in place:
// its old bytes are kept and the new size reserved first, and put back if the
// write fails; where that cannot be promised (no room reserved on a file system
// that cannot, an old file that cannot be read back) the write is refused with
// the folder's own error.
// The temporary name is ".NAME.tessaline-PID-N.tmp"; a write removes from its
// folder such files whose process no longer exists, as a killed write leaves.
// The error text, or nothing when every byte was written.
std::optional<std::string> write_regular_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes, WriteRule rule);

// One file of a set written together.
struct FileToWrite {
    std::string path;
    std::span<const std::uint8_t> bytes;
};

// The file of a set that failed, by its place in the set, and the error text.
struct SetWriteFailure {
    std::size_t index = 0;
    std::string text;
};

// Every file as write_regular_file writes one, as one set: each new content is
// first made whole beside its file (or made ready to go in place), and only
// then are they renamed over their files. A failure before the renames leaves
// every file of the set as it was and no temporary file behind.
std::expected<void, SetWriteFailure> write_file_set(std::span<const FileToWrite> files,
                                                    WriteRule rule);

// write_regular_file of a durable file, as the exports, the project files and the
// page's text files are written: a folder in the way keeps the system's own word
// for it, "Is a directory (os error 21)", rather than the refusal.
std::optional<std::string> write_whole_file(const std::string& path,
                                            std::span<const std::uint8_t> bytes,
                                            LinkAtPath links = LinkAtPath::follow);

// write_file_set of durable files, with write_whole_file's word for a folder.
std::expected<void, SetWriteFailure> write_whole_files(std::span<const FileToWrite> files,
                                                       LinkAtPath links);

// The same for a text, as the project files and the page's text files are written.
inline std::optional<std::string> write_whole_file(const std::string& path, std::string_view text,
                                                   LinkAtPath links = LinkAtPath::follow) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return write_whole_file(path, std::span<const std::uint8_t>(bytes, text.size()), links);
}

// That word for a refusal of `path` that is a folder; any other error unchanged.
std::string file_refusal_text(const std::string& path, std::string error);

}  // namespace tess
