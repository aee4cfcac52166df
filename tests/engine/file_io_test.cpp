/*
 * Tests the engine's file reading and writing: `read_regular_file`, `open_regular_file`,
 * `write_regular_file`, `write_whole_file` and `os_error_text`. The `FileIo` fixture fills a
 * temporary folder with plain files, symlinks of several kinds, a FIFO and a subfolder, and
 * `plant` can rebuild it between cases. The read and write tests run each case through a table and
 * check both the returned error text and the folder afterwards. Size-limited writes run in a child
 * process, so a failed or killed write cannot harm the test process. The last tests check
 * replacement through a temporary file, in-place writes in a folder that refuses new names, and
 * removal of temporary files left by dead processes.
 */
#include "engine/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "../common/child_process.hpp"
#include "../common/temp_dir.hpp"
#include "watchdog.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Views the characters of `text` as unsigned bytes without copying, so the span is valid only
// while `text`'s storage lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing_support::read_text;
using testing_support::tree;

class FileIo : public ::testing::Test {
  protected:
    // Every test starts from the same planted folder; tests that change it call `plant` again
    // themselves.
    void SetUp() override { plant(); }
    // A fresh set of files, links, a FIFO and a folder.
    void plant() {
        // Clears the folder first so `plant` can be rerun; without this, `mkfifo` and
        // `create_symlink` would fail on names that already exist.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        std::ofstream(dir_ / "plain.txt") << "plain text";
        std::ofstream(dir_ / "target.txt") << "keep me";
        // An `ASSERT` here only leaves `plant`, not the calling test.
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        fs::create_directories(dir_ / "folder");
        // Links to character devices: a reader that trusted the link would get endless zeros from
        // /dev/zero.
        fs::create_symlink("/dev/zero", dir_ / "zero");
        fs::create_symlink("/dev/null", dir_ / "null");
        fs::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
        fs::create_symlink(dir_ / "fifo", dir_ / "fifo_link");
        // Relative target, resolved against the folder that holds the link.
        fs::create_symlink("target.txt", dir_ / "relative_link.txt");
        // Its target does not exist, so writing through it creates made_through_link.txt.
        fs::create_symlink(dir_ / "made_through_link.txt", dir_ / "dangling");
        // Points at itself, so resolving it fails with ELOOP (os error 40).
        fs::create_symlink("loop", dir_ / "loop");
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // "\"PATH\" is not a regular file" and the like for the file `name`.
    std::string refused(const std::string& name, const char* what) const {
        std::string text = "\"";
        text += path(name);
        text += "\" ";
        text += what;
        return text;
    }
    // Declared before `dir_` because members are initialised in declaration order and `dir_`
    // copies `temp_.path`.
    const testing_support::TempDir temp_;
    const fs::path dir_ = temp_.path;
};

TEST_F(FileIo, ReadingTakesOnlyRegularFilesAndNeverBlocks) {
    const Watchdog watchdog(20);
    struct Case {
        std::string name;
        std::uint64_t max_bytes;
        std::string error;  // "" when the read succeeds
    };
    // plain.txt holds 10 bytes, so a limit of 10 passes and 9 is refused with both numbers in the
    // message.
    const Case cases[] = {
        {"plain.txt", 10, ""},
        {"link.txt", 100, ""},
        {"plain.txt", 9, refused("plain.txt", "is too large (10 bytes, at most 9)")},
        {"fifo", 100, refused("fifo", "is not a regular file")},
        {"fifo_link", 100, refused("fifo_link", "is not a regular file")},
        {"zero", 100, refused("zero", "is not a regular file")},
        {"folder", 100, refused("folder", "is not a regular file")},
        {"missing", 100, "No such file or directory (os error 2)"},
        {std::string("plain.txt\0.png", 14), 100, "Invalid path: it contains a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_regular_file(path(c.name), c.max_bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, read_text(path(c.name)));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
        // Opening has no size limit, so the too-large case still opens: for plain.txt with 9,
        // `c.max_bytes < 10` makes the expectation true.
        const auto fd = open_regular_file(path(c.name), false);
        EXPECT_EQ(fd.has_value(), c.error.empty() || c.max_bytes < 10);
        if (fd) {
            // Handed over in blocking mode.
            EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
        }
    }

    // Creates an empty file; with `true` as the second argument it is refused, and with `false` it
    // is accepted.
    std::ofstream(path("empty.png"));
    const auto empty = open_regular_file(path("empty.png"), true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, refused("empty.png", "is empty"));
    // A refusal that is not an OS error carries error number 0, while a failed open keeps its
    // errno.
    EXPECT_EQ(empty.error().error_number, 0);
    const auto missing = open_regular_file(path("missing"), true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
    EXPECT_TRUE(open_regular_file(path("empty.png"), false));
}

TEST_F(FileIo, WritingTakesOnlyRegularFilesAndNeverBlocks) {
    const Watchdog watchdog(20);
    // A reader on the FIFO, so that opening it for writing would succeed.
    const int fifo_reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    using enum LinkAtPath;
    const std::string not_regular = "is not a regular file";
    struct Case {
        std::string name;
        LinkAtPath links;
        std::string error;       // "" when the write succeeds
        std::string written_to;  // the regular file that then holds "new"
    };
    // `follow` writes to what the link leads to, `replace` puts a regular file where the link was,
    // and `refuse` rejects any link. The trailing slash on "no_such_folder/" gives EISDIR.
    const Case cases[] = {
        {"new.txt", refuse, "", "new.txt"},
        {"plain.txt", refuse, "", "plain.txt"},
        {"link.txt", follow, "", "target.txt"},
        {"relative_link.txt", follow, "", "target.txt"},
        {"dangling", follow, "", "made_through_link.txt"},
        {"link.txt", replace, "", "link.txt"},
        {"dangling", replace, "", "dangling"},
        {"fifo_link", replace, "", "fifo_link"},
        {"link.txt", refuse, refused("link.txt", not_regular.c_str()), ""},
        {"fifo", replace, refused("fifo", not_regular.c_str()), ""},
        {"fifo_link", follow, refused("fifo_link", not_regular.c_str()), ""},
        {"null", follow, refused("null", not_regular.c_str()), ""},
        {"folder", follow, refused("folder", not_regular.c_str()), ""},
        {"loop", follow, "Too many levels of symbolic links (os error 40)", ""},
        {"no/such/folder.txt", follow, "No such file or directory (os error 2)", ""},
        {"no_such_folder/", replace, "Is a directory (os error 21)", ""},
        {"/dev/full", follow, "\"/dev/full\" is not a regular file", ""},
        {std::string("plain.txt\0.png", 14), follow, "Invalid path: it contains a NUL character",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.links)));
        // Replants before each case so one case's write cannot change the starting point of the
        // next.
        plant();
        const auto before = tree(dir_);
        // An absolute name such as /dev/full is used as it stands, not joined to the folder.
        const std::string p = c.name.front() == '/' ? c.name : path(c.name);
        const auto error = write_regular_file(p, bytes_of("new"), {.links = c.links});
        // An empty optional means success, which `value_or("")` turns into the expected "".
        EXPECT_EQ(error.value_or(""), c.error);
        if (c.written_to.empty()) {
            EXPECT_EQ(tree(dir_), before) << "a refused write changes nothing";
            EXPECT_EQ(read_text(dir_ / "target.txt"), "keep me");
            continue;
        }
        EXPECT_FALSE(fs::is_symlink(dir_ / c.written_to));
        EXPECT_EQ(read_text(dir_ / c.written_to), "new");
        // A followed link stays; what a replaced one led to is untouched.
        EXPECT_EQ(fs::is_symlink(dir_ / c.name), c.links == follow && c.name != c.written_to);
        if (c.written_to != "target.txt") {
            EXPECT_EQ(read_text(dir_ / "target.txt"), "keep me");
        }
        EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    }
    // Nothing reached the FIFO (end of data, no writer left).
    char byte;
    // A read returning 0 means end of data with no writer; if any case had written "new" into the
    // FIFO, it would return bytes instead.
    EXPECT_EQ(::read(fifo_reader, &byte, 1), 0);
    ::close(fifo_reader);
}

TEST_F(FileIo, AWriteReplacesTheFileAndKeepsItsMode) {
    // Opened before the write, so the old file's contents can still be read after the replacement.
    const int old_fd = ::open(path("plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(::chmod(path("plain.txt").c_str(), 0600), 0);
    // An existing file keeps its own 0600, while a new file gets 0666 & ~027 = 0640.
    const mode_t old_mask = ::umask(027);
    EXPECT_FALSE(write_whole_file(path("plain.txt"), "new text"));
    EXPECT_FALSE(write_whole_file(path("made.txt"), "made"));
    ::umask(old_mask);

    EXPECT_EQ(read_text(path("plain.txt")), "new text");
    // Someone reading the old file goes on reading it whole: it was replaced,
    // never written into.
    char old_text[32] = {};
    // The old descriptor still sees all 10 original bytes, so the new text went into a different
    // file that took over the name.
    EXPECT_EQ(::pread(old_fd, old_text, sizeof old_text, 0), 10);
    EXPECT_STREQ(old_text, "plain text");
    ::close(old_fd);
    EXPECT_EQ(fs::status(path("plain.txt")).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(path("made.txt")).permissions(), fs::perms(0640));
    EXPECT_EQ(tree(dir_),
              (std::vector<std::string>{"dangling", "fifo", "fifo_link", "folder", "link.txt",
                                        "loop", "made.txt", "null", "plain.txt",
                                        "relative_link.txt", "target.txt", "zero"}))
        << "no temporary file is left";
}

// Runs `write` with a file size limit of `limit` bytes, which fails a write as a
// full disk would; with `killed`, the limit's signal ends the process midway
// through the write, as a kill would.
std::string write_with_size_limit(std::size_t limit, bool killed,
                                  const std::function<std::optional<std::string>()>& write) {
    return testing_support::in_child_process([&] {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG; the default action ends
        // the process instead.
        std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
        // Soft and hard limits are both `limit`, so a 65536-byte write against 4096 crosses it.
        const struct rlimit small { limit, limit };
        ::setrlimit(RLIMIT_FSIZE, &small);
        return write().value_or("written");
    });
}

TEST_F(FileIo, AWriteCutShortLeavesTheOldFileWhole) {
    // 1 << 16 = 65536 bytes, well past the 4096-byte limit below.
    const std::string big(1 << 16, 'n');
    const struct {
        const char* name;
        bool killed;
        std::string outcome;
    } cases[] = {
        {"the write fails", false, "File too large (os error 27)"},
        {"the process is killed", true, "killed by signal " + std::to_string(SIGXFSZ)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = tree(dir_);
        // Covers both replacing an existing file and creating a new one.
        EXPECT_EQ(write_with_size_limit(4096, c.killed,
                                        [&] { return write_whole_file(path("plain.txt"), big); }),
                  c.outcome);
        EXPECT_EQ(write_with_size_limit(4096, c.killed,
                                        [&] { return write_whole_file(path("new.txt"), big); }),
                  c.outcome);
        EXPECT_EQ(read_text(path("plain.txt")), "plain text");
        EXPECT_FALSE(fs::exists(path("new.txt")));
        const auto after = tree(dir_);
        // A killed write may leave its temporary file behind, so the folder is compared only when
        // the write failed normally.
        if (!c.killed) {
            EXPECT_EQ(after, before) << "a failure removes its temporary file";
        }
    }
    // Within the limit the same write goes through.
    EXPECT_EQ(write_with_size_limit(1 << 17, false,
                                    [&] { return write_whole_file(path("plain.txt"), big); }),
              "written");
    EXPECT_EQ(read_text(path("plain.txt")), big);
}

// In a folder that takes no new name a writable file is written in place. A
// write that fails midway puts the old bytes back; a file whose old bytes
// cannot be read back is not written at all, with the folder's refusal.
TEST_F(FileIo, AWriteInPlaceLeavesTheOldFileWholeOnFailure) {
    std::ofstream(path("write_only.txt")) << "write only";
    // Owner write only: the old bytes cannot be read back, so an in-place write could not restore
    // them.
    fs::permissions(path("write_only.txt"), fs::perms::owner_write);
    const std::string big(1 << 16, 'n');
    const std::string outcome =
        testing_support::as_ordinary_user({dir_, path("plain.txt"), path("write_only.txt")}, [&] {
            // Read and search only, so no new name can be created in the folder and writes must go
            // in place.
            fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
            const std::string out =
                write_with_size_limit(4096, false,
                                      [&] { return write_whole_file(path("plain.txt"), big); }) +
                "\n" + write_whole_file(path("write_only.txt"), "new").value_or("written");
            // Gives the owner full access back before the lambda returns.
            fs::permissions(dir_, fs::perms::owner_all);
            return out;
        });
    // The first line comes from plain.txt, which hit the size limit; the second from
    // write_only.txt, refused before any byte was written.
    EXPECT_EQ(outcome, "File too large (os error 27)\nPermission denied (os error 13)");
    EXPECT_EQ(read_text(path("plain.txt")), "plain text");
    EXPECT_EQ(read_text(path("write_only.txt")), "write only");
}

// A process that has come and gone.
pid_t a_pid_that_is_gone() {
    const pid_t child = ::fork();
    // The child exits at once; `waitpid` reaps it, so its pid no longer names a running process
    // here.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A killed write leaves its temporary file. The next write into that folder
// removes such files whose process is gone, and nothing else: not a live
// process's, not another folder's, not what only looks like one.
TEST_F(FileIo, AWriteRemovesWhatKilledWritesLeft) {
    const std::string big(1 << 16, 'n');
    const auto before = tree(dir_);
    // The second killed write already removes what the first one left.
    for (int kill = 0; kill < 2; ++kill) {
        ASSERT_EQ(write_with_size_limit(4096, true,
                                        [&] { return write_whole_file(path("plain.txt"), big); }),
                  "killed by signal " + std::to_string(SIGXFSZ));
    }
    std::vector<std::string> left_by_kills;
    // `set_difference` needs both lists sorted, and `tree` gives sorted names.
    std::ranges::set_difference(tree(dir_), before, std::back_inserter(left_by_kills));
    EXPECT_EQ(left_by_kills.size(), 1u);

    const std::string gone = std::to_string(a_pid_that_is_gone());
    const std::string mark = ".tessaline-";
    // Each name differs in one way from the removable form ".NAME.tessaline-PID-N.tmp": a live
    // pid, a leading zero, no leading dot, no mark, no name, an extra suffix, a counter that is
    // not a number, or a different folder.
    const std::vector<std::string> kept = {
        ".plain.txt" + mark + std::to_string(::getpid()) + "-7.tmp",  // a live process's
        ".plain.txt" + mark + "0" + gone + "-0.tmp",
        "plain.txt" + mark + gone + "-0.tmp",
        ".plain.txt." + gone + "-0.tmp",
        mark + gone + "-0.tmp",
        ".plain.txt" + mark + gone + "-0.tmp.bak",
        ".plain.txt" + mark + gone + "-x.tmp",
        "folder/.plain.txt" + mark + gone + "-0.tmp",
    };
    for (const std::string& name : kept) std::ofstream(dir_ / name) << "keep";
    // A folder and a symlink with names in the removable form must also survive.
    fs::create_directories(dir_ / (".folder" + mark + gone + "-0.tmp"));
    fs::create_symlink("target.txt", dir_ / (".link" + mark + gone + "-0.tmp"));
    // Matches the form with a gone pid but names made.txt, so cleanup is not limited to the file
    // that left it.
    const std::string stale = ".made.txt" + mark + gone + "-3.tmp";
    std::ofstream(dir_ / stale) << "stale";
    auto expected = tree(dir_);

    // This write into the folder triggers the cleanup.
    EXPECT_FALSE(write_whole_file(path("made.txt"), "made"));
    // Of everything planted, only the stale file and the kill's leftover should disappear, and
    // made.txt should appear.
    std::erase_if(expected, [&](const std::string& name) {
        return name == stale || std::ranges::count(left_by_kills, name) > 0;
    });
    expected.push_back("made.txt");
    std::ranges::sort(expected);
    EXPECT_EQ(tree(dir_), expected);
    for (const std::string& name : kept) EXPECT_EQ(read_text(dir_ / name), "keep") << name;
    EXPECT_EQ(read_text(path("plain.txt")), "plain text");
}

TEST(OsErrorText, SystemDescriptionAndNumber) {
    // The system's description followed by the number: ENOENT is 2 and ENOSPC is 28 on Linux.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace tess
