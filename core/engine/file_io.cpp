#include "engine/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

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

// Every byte at `offset` onwards, across short writes; the errno, or 0.
int pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The old bytes are held in memory while a file is written in place.
constexpr std::uint64_t MAX_IN_PLACE_BYTES = std::uint64_t{256} << 20;

// For a writable file in a folder that takes no new name: the file is written
// into. So that a failure leaves it the old file whole, its old bytes are kept
// and the new size reserved before the first byte changes, and a failed write
// puts the old bytes back. Where either cannot be done the fallback is refused.
class InPlaceWrite {
  public:
    // `refusal` is the errno that made a temporary file impossible, reported
    // when the fallback is refused; a failed reservation reports its own.
    static std::expected<InPlaceWrite, std::string> prepare(const std::string& target,
                                                            const struct stat& old,
                                                            std::uint64_t new_size, int refusal) {
        const auto refused = [&] { return std::unexpected(os_error_text(refusal)); };
        // Opened again to read the old bytes; the same file or none.
        UniqueFd fd(::open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != old.st_dev ||
            st.st_ino != old.st_ino || !S_ISREG(st.st_mode) || set_blocking(fd.get()) != 0)
            return refused();
        const auto old_size = static_cast<std::uint64_t>(st.st_size);
        if (old_size > MAX_IN_PLACE_BYTES) return refused();
        std::vector<std::uint8_t> old_bytes(static_cast<std::size_t>(old_size));
        if (read_at(fd.get(), 0, old_bytes.data(), old_bytes.size()) != old_bytes.size())
            return refused();
        // Blocks beyond the end are taken without the file changing size.
        while (new_size > 0 &&
               ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_size)) != 0) {
            if (errno == EINTR) continue;
            if (errno == EOPNOTSUPP || errno == ENOSYS) return refused();
            return std::unexpected(os_error_text(errno));
        }
        return InPlaceWrite(std::move(fd), std::move(old_bytes), new_size);
    }
    InPlaceWrite(InPlaceWrite&&) noexcept = default;
    InPlaceWrite& operator=(InPlaceWrite&&) = delete;
    // Unless kept: the old bytes back where any were written, the reservation
    // given up.
    ~InPlaceWrite() {
        if (!fd_ || kept_) return;
        if (written_) {
            static_cast<void>(pwrite_all(fd_.get(), old_bytes_, 0));
            static_cast<void>(::ftruncate(fd_.get(), static_cast<off_t>(old_bytes_.size())));
            static_cast<void>(::fsync(fd_.get()));
        }
        if (reserved_ > old_bytes_.size())
            static_cast<void>(::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                          static_cast<off_t>(old_bytes_.size()),
                                          static_cast<off_t>(reserved_ - old_bytes_.size())));
    }

    // The new bytes over the old, on the disk; the errno of a failure, or 0.
    int write(std::span<const std::uint8_t> bytes) {
        written_ = true;
        if (const int error_number = pwrite_all(fd_.get(), bytes, 0)) return error_number;
        if (bytes.size() < old_bytes_.size() &&
            ::ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0)
            return errno;
        // Always: past this point the old bytes are gone.
        if (::fsync(fd_.get()) != 0) return errno;
        return 0;
    }

    // The new file stays; the errno of a failed close, or 0.
    int keep() {
        kept_ = true;
        return fd_.close();
    }

  private:
    InPlaceWrite(UniqueFd fd, std::vector<std::uint8_t> old_bytes, std::uint64_t reserved)
        : fd_(std::move(fd)), old_bytes_(std::move(old_bytes)), reserved_(reserved) {}
    UniqueFd fd_;
    std::vector<std::uint8_t> old_bytes_;
    std::uint64_t reserved_ = 0;
    bool written_ = false;
    bool kept_ = false;
};

constexpr std::string_view TEMPORARY_MARK = ".tessaline-";
constexpr std::string_view TEMPORARY_END = ".tmp";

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
            // ".NAME.tessaline-PID-N.tmp": the process that made it is in its name,
            // so that a later write can tell a dead one's leftovers.
            char suffix[48];
            std::snprintf(suffix, sizeof suffix, "%.*s%d-%u%.*s",
                          static_cast<int>(TEMPORARY_MARK.size()), TEMPORARY_MARK.data(),
                          static_cast<int>(::getpid()), counter.fetch_add(1),
                          static_cast<int>(TEMPORARY_END.size()), TEMPORARY_END.data());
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

// A decimal number as snprintf writes it: no sign, no leading zero.
bool is_plain_number(std::string_view text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// The process that made `name`, when it is one of TemporaryFile's names.
std::optional<pid_t> temporary_file_owner(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(TEMPORARY_END)) return std::nullopt;
    name.remove_suffix(TEMPORARY_END.size());
    const std::size_t dash = name.rfind('-');
    const std::size_t mark = name.rfind(TEMPORARY_MARK);
    // At least one byte of the target's name between the dot and the mark.
    if (dash == std::string_view::npos || mark == std::string_view::npos || mark < 2 ||
        mark + TEMPORARY_MARK.size() > dash)
        return std::nullopt;
    unsigned long long pid = 0, counter = 0;
    if (!is_plain_number(
            name.substr(mark + TEMPORARY_MARK.size(), dash - mark - TEMPORARY_MARK.size()), INT_MAX,
            pid) ||
        !is_plain_number(name.substr(dash + 1), UINT_MAX, counter) || pid == 0)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_is_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes from `folder` the temporary files that killed writes left there: our
// names only, regular files only, and only where the process that made one no
// longer exists. Best effort: a folder that cannot be read is left as it is.
void remove_stale_temporaries(const std::string& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                  ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto pid = temporary_file_owner(entry->d_name);
        if (!pid || !process_is_gone(*pid)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            static_cast<void>(::unlinkat(::dirfd(dir.get()), entry->d_name, 0));
    }
}

// One file of a set on its way: what it replaces, and its new content either
// whole under a temporary name or, where the folder takes no new name, ready
// to be written in place.
struct PendingFile {
    std::string target;
    OldFile old;
    std::optional<TemporaryFile> temporary;
    std::optional<InPlaceWrite> in_place;
};

// Everything short of changing the file: links resolved, what is there checked,
// the new content whole in its temporary file, or the in-place write prepared.
std::expected<PendingFile, std::string> prepare_file(const FileToWrite& file, WriteRule rule,
                                                     std::vector<std::string>& swept) {
    const std::string& path = file.path;
    if (has_nul(path)) return std::unexpected(NUL_PATH_TEXT);
    PendingFile pending;
    pending.target = path;
    if (rule.links == LinkAtPath::follow) {
        auto resolved = resolve_links(path);
        if (!resolved) return std::unexpected(os_error_text(resolved.error()));
        pending.target = std::move(*resolved);
    }
    const std::string& target = pending.target;
    auto old = open_old_file(path, target, rule.links);
    if (!old) return std::unexpected(std::move(old.error()));
    pending.old = std::move(*old);
    // What the system says of creating "name/": no file can go there.
    if (target.ends_with('/')) return std::unexpected(os_error_text(EISDIR));

    const std::string folder = folder_of(target);
    if (std::find(swept.begin(), swept.end(), folder) == swept.end()) {
        remove_stale_temporaries(folder);
        swept.push_back(folder);
    }
    auto temporary = TemporaryFile::create(target);
    if (!temporary) {
        if (!pending.old.fd || !folder_refuses(temporary.error()))
            return std::unexpected(os_error_text(temporary.error()));
        auto in_place =
            InPlaceWrite::prepare(target, pending.old.st, file.bytes.size(), temporary.error());
        if (!in_place) return std::unexpected(std::move(in_place.error()));
        pending.in_place.emplace(std::move(*in_place));
        return pending;
    }
    if (pending.old.fd) {
        if (auto error = temporary->take_owner_and_mode(pending.old.st))
            return std::unexpected(std::move(*error));
    }
    if (const int error_number = write_all(temporary->fd(), file.bytes))
        return std::unexpected(os_error_text(error_number));
    // Only where an earlier file is at stake: a new file has nothing to lose.
    if (rule.durable && pending.old.fd && ::fsync(temporary->fd()) != 0)
        return std::unexpected(os_error_text(errno));
    pending.temporary.emplace(std::move(*temporary));
    return pending;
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

std::expected<void, SetWriteFailure> write_file_set(std::span<const FileToWrite> files,
                                                    WriteRule rule) {
    const auto failure = [](std::size_t index, std::string text) {
        return std::unexpected(SetWriteFailure{index, std::move(text)});
    };
    // Until the renames, a failure is undone as the pending files go: each
    // temporary file is removed, each file written in place gets its old bytes.
    std::vector<PendingFile> pending;
    pending.reserve(files.size());
    std::vector<std::string> swept;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto prepared = prepare_file(files[i], rule, swept);
        if (!prepared) return failure(i, std::move(prepared.error()));
        pending.push_back(std::move(*prepared));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!pending[i].in_place) continue;
        if (const int error_number = pending[i].in_place->write(files[i].bytes))
            return failure(i, os_error_text(error_number));
    }
    // A rename that fails once others went through leaves those: the one step
    // of a set that cannot be taken back.
    for (std::size_t i = 0; i < files.size(); ++i) {
        PendingFile& p = pending[i];
        if (!p.temporary) continue;
        const int error_number = p.temporary->replace(p.target);
        if (error_number == 0) continue;
        if (!p.old.fd || !folder_refuses(error_number))
            return failure(i, os_error_text(error_number));
        // A folder that takes new names but no rename over this file (a sticky
        // folder and another's file).
        auto in_place =
            InPlaceWrite::prepare(p.target, p.old.st, files[i].bytes.size(), error_number);
        if (!in_place) return failure(i, std::move(in_place.error()));
        p.in_place.emplace(std::move(*in_place));
        if (const int write_error = p.in_place->write(files[i].bytes))
            return failure(i, os_error_text(write_error));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!pending[i].in_place) continue;
        if (const int error_number = pending[i].in_place->keep())
            return failure(i, os_error_text(error_number));
    }
    return {};
}

std::optional<std::string> write_regular_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes, WriteRule rule) {
    const FileToWrite file{path, bytes};
    auto written = write_file_set({&file, 1}, rule);
    if (written) return std::nullopt;
    return std::move(written.error().text);
}

std::string file_refusal_text(const std::string& path, std::string error) {
    struct stat st {};
    if (error == not_regular_file_text(path) && ::stat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return os_error_text(EISDIR);
    return error;
}

std::expected<void, SetWriteFailure> write_whole_files(std::span<const FileToWrite> files,
                                                       LinkAtPath links) {
    auto written = write_file_set(files, {.links = links, .durable = true});
    if (!written) {
        SetWriteFailure& failure = written.error();
        failure.text = file_refusal_text(files[failure.index].path, std::move(failure.text));
    }
    return written;
}

std::optional<std::string> write_whole_file(const std::string& path,
                                            std::span<const std::uint8_t> bytes, LinkAtPath links) {
    auto error = write_regular_file(path, bytes, {.links = links, .durable = true});
    if (!error) return std::nullopt;
    return file_refusal_text(path, std::move(*error));
}

}  // namespace tess
