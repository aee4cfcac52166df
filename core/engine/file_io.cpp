#include "engine/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <utility>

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

// Every byte, across short writes; the errno of a failed write, or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The folder part of `path` with its last slash, or "" for a bare name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where the chain of links at `path` ends, which may not exist yet (a link to a
// file still to be made); ELOOP past the system's own number of hops.
std::expected<std::string, int> resolve_links(std::string path) {
    constexpr int MAX_HOPS = 40;
    for (int hop = 0; hop <= MAX_HOPS; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::array<char, PATH_MAX> link{};
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) == link.size()) return std::unexpected(ENAMETOOLONG);
        const std::string_view next(link.data(), static_cast<std::size_t>(n));
        path = next.starts_with('/') ? std::string(next) : folder_of(path) + std::string(next);
    }
    return std::unexpected(ELOOP);
}

// The regular file a write replaces, open for writing, or none (nothing there,
// or a link that is to be replaced).
struct OldFile {
    UniqueFd fd;
    struct stat st {};
};

// Opening what is there for writing refuses what a write into it would have
// refused (a folder, a FIFO, a device, a read-only file), with the same texts.
std::expected<OldFile, std::string> open_old_file(const std::string& path,
                                                  const std::string& target, LinkAtPath links) {
    OldFile old;
    struct stat st {};
    if (links == LinkAtPath::replace && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return old;
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of
    // waiting for one.
    const bool follow = links == LinkAtPath::follow;
    const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    old.fd = UniqueFd(::open(target.c_str(), flags));
    if (!old.fd) {
        if (errno == ENOENT) return old;
        return std::unexpected(open_failure(path, errno, follow).text);
    }
    if (::fstat(old.fd.get(), &old.st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(old.st.st_mode)) return std::unexpected(not_regular_file_text(path));
    return old;
}

// A folder that takes no new name or rename from us, as against a failing disk.
bool folder_refuses(int error_number) {
    return error_number == EACCES || error_number == EPERM;
}

// The old way, for a writable file in a folder that is not: emptied and
// written, so a failure midway leaves it partly written.
std::optional<std::string> write_in_place(UniqueFd& fd, std::span<const std::uint8_t> bytes) {
    if (const int error_number = set_blocking(fd.get())) return os_error_text(error_number);
    if (::ftruncate(fd.get(), 0) != 0) return os_error_text(errno);
    if (const int error_number = write_all(fd.get(), bytes)) return os_error_text(error_number);
    // A full disk or a failing network file system may only tell at close.
    if (const int error_number = fd.close()) return os_error_text(error_number);
    return std::nullopt;
}

// A new file beside the target under a hidden name of its own, removed again
// unless it replaces the target.
class TemporaryFile {
  public:
    static std::expected<TemporaryFile, int> create(const std::string& target) {
        const std::string folder = folder_of(target);
        std::string name = target.substr(folder.size());
        // Room for the dot and the suffix within the system's 255 bytes a name.
        if (name.size() > 200) name.resize(200);
        static std::atomic<std::uint32_t> counter{0};
        for (int attempt = 0;; ++attempt) {
            char suffix[40];
            std::snprintf(suffix, sizeof suffix, ".%x-%x.tmp", static_cast<unsigned>(::getpid()),
                          static_cast<unsigned>(counter.fetch_add(1)));
            std::string temporary = folder + "." + name + suffix;
            // 0666 as any new file: the mask and the folder's default ACL apply.
            UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd) return TemporaryFile(std::move(temporary), std::move(fd));
            if (errno != EEXIST || attempt == 100) return std::unexpected(errno);
        }
    }
    TemporaryFile(TemporaryFile&& other) noexcept
        : name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    int fd() const { return fd_.get(); }

    // The owner and the mode of the file it replaces, before any byte is in it,
    // so that a private file stays private. Another owner is kept where the
    // system lets us.
    std::optional<std::string> take_owner_and_mode(const struct stat& old) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            static_cast<void>(::fchown(fd(), old.st_uid, old.st_gid));
        if (::fchmod(fd(), old.st_mode & 07777) != 0) return os_error_text(errno);
        return std::nullopt;
    }

    // Closes the file and renames it over `target`; the errno of a failure, or 0.
    int replace(const std::string& target) {
        // A full disk or a failing network file system may only tell at close.
        if (const int error_number = fd_.close()) return error_number;
        if (::rename(name_.c_str(), target.c_str()) != 0) return errno;
        name_.clear();
        return 0;
    }

  private:
    TemporaryFile(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
    std::string name_;
    UniqueFd fd_;
};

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
                                              std::span<const std::uint8_t> bytes, WriteRule rule) {
    if (has_nul(path)) return NUL_PATH_TEXT;
    std::string target = path;
    if (rule.links == LinkAtPath::follow) {
        auto resolved = resolve_links(path);
        if (!resolved) return os_error_text(resolved.error());
        target = std::move(*resolved);
    }
    auto old = open_old_file(path, target, rule.links);
    if (!old) return std::move(old.error());
    // What the system says of creating "name/": no file can go there.
    if (target.ends_with('/')) return os_error_text(EISDIR);

    auto temporary = TemporaryFile::create(target);
    if (!temporary) {
        if (old->fd && folder_refuses(temporary.error())) return write_in_place(old->fd, bytes);
        return os_error_text(temporary.error());
    }
    if (old->fd) {
        if (auto error = temporary->take_owner_and_mode(old->st)) return error;
    }
    if (const int error_number = write_all(temporary->fd(), bytes))
        return os_error_text(error_number);
    // Only where an earlier file is at stake: a new file has nothing to lose.
    if (rule.durable && old->fd && ::fsync(temporary->fd()) != 0) return os_error_text(errno);
    if (const int error_number = temporary->replace(target)) {
        if (old->fd && folder_refuses(error_number)) return write_in_place(old->fd, bytes);
        return os_error_text(error_number);
    }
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
                                            std::span<const std::uint8_t> bytes, LinkAtPath links) {
    auto error = write_regular_file(path, bytes, {.links = links, .durable = true});
    if (!error) return std::nullopt;
    return file_refusal_text(path, std::move(*error));
}

}  // namespace tess
