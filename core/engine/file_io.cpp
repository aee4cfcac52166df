#include "engine/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tess {
namespace {

constexpr const char* NUL_PATH_TEXT = "Invalid path: it contains a NUL character";

bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// After a failed open: something other than a regular file is there (a FIFO
// without a reader, a socket, a directory, or the link itself when links are
// not followed).
bool is_there_but_not_regular(const std::string& path, bool follow_links) {
    struct stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && !S_ISREG(st.st_mode);
}

OpenFailure open_failure(const std::string& path, int error_number, bool follow_links) {
    if (is_there_but_not_regular(path, follow_links)) return {0, not_regular_file_text(path)};
    return {error_number, os_error_text(error_number)};
}

int set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

}  // namespace

std::string os_error_text(int error_number) {
    return std::generic_category().message(error_number) + " (os error " +
           std::to_string(error_number) + ")";
}

std::string not_regular_file_text(const std::string& path) {
    return "\"" + path + "\" is not a regular file";
}

std::string empty_file_text(const std::string& path) {
    return "\"" + path + "\" is empty";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    close();
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // Linux frees the descriptor even when close fails; never retry.
    const int rc = ::close(release());
    return rc == 0 ? 0 : errno;
}

std::expected<UniqueFd, OpenFailure> open_regular_file(const std::string& path, bool refuse_empty) {
    if (has_nul(path)) return std::unexpected(OpenFailure{0, NUL_PATH_TEXT});
    // Non-blocking, so that opening a FIFO returns at once instead of waiting
    // for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(open_failure(path, errno, true));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error_number = errno;
        return std::unexpected(OpenFailure{error_number, os_error_text(error_number)});
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{0, not_regular_file_text(path)});
    if (refuse_empty && st.st_size == 0) {
        return std::unexpected(OpenFailure{0, empty_file_text(path)});
    }
    if (const int error_number = set_blocking(fd.get())) {
        return std::unexpected(OpenFailure{error_number, os_error_text(error_number)});
    }
    return fd;
}

std::expected<int, std::string> open_regular_for_reading(const std::string& path) {
    auto opened = open_regular_file(path, false);
    if (!opened) return std::unexpected(std::move(opened.error().text));
    return opened->release();
}

std::expected<std::string, std::string> read_regular_file(const std::string& path,
                                                          std::uint64_t max_bytes) {
    auto opened = open_regular_file(path, false);
    if (!opened) return std::unexpected(std::move(opened.error().text));
    const int fd = opened->get();
    const auto too_large = [&](std::uint64_t size) {
        return std::unexpected("\"" + path + "\" is too large (" + std::to_string(size) +
                               " bytes, at most " + std::to_string(max_bytes) + ")");
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return too_large(size);

    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
            return too_large(out.size() + static_cast<std::uint64_t>(n));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::size_t read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<std::string> write_regular_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes,
                                              bool follow_links) {
    if (has_nul(path)) return NUL_PATH_TEXT;
    // No O_TRUNC: what is there is emptied only once it is known to be a regular
    // file. Non-blocking: a FIFO without a reader fails at once (ENXIO) instead
    // of waiting for one.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (!fd) return open_failure(path, errno, follow_links).text;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error_text(errno);
    if (!S_ISREG(st.st_mode)) return not_regular_file_text(path);
    if (const int error_number = set_blocking(fd.get())) return os_error_text(error_number);
    if (::ftruncate(fd.get(), 0) != 0) return os_error_text(errno);

    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // A full disk or a failing network file system may only tell at close.
    if (const int error_number = fd.close()) return os_error_text(error_number);
    return std::nullopt;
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

}  // namespace tess
