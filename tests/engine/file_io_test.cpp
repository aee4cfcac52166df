#include "engine/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "../common/temp_dir.hpp"
#include "watchdog.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing_support::read_text;

class FileIo : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_ / "plain.txt") << "plain text";
        std::ofstream(dir_ / "target.txt") << "keep me";
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        fs::create_directories(dir_ / "folder");
        fs::create_symlink("/dev/zero", dir_ / "zero");
        fs::create_symlink("/dev/null", dir_ / "null");
        fs::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
        fs::create_symlink(dir_ / "fifo", dir_ / "fifo_link");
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
        const auto fd = open_regular_for_reading(path(c.name));
        EXPECT_EQ(fd.has_value(), c.error.empty() || c.max_bytes < 10);
        if (fd) {
            // Handed over in blocking mode.
            EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
            ::close(*fd);
        }
    }

    std::ofstream(path("empty.png"));
    const auto empty = open_regular_file(path("empty.png"), true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, refused("empty.png", "is empty"));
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
    struct Case {
        std::string name;
        bool follow_links;
        std::string error;  // "" when the write succeeds
        std::string written_to;
    };
    const Case cases[] = {
        {"new.txt", false, "", "new.txt"},
        {"plain.txt", false, "", "plain.txt"},
        {"link.txt", true, "", "target.txt"},
        {"link.txt", false, refused("link.txt", "is not a regular file"), ""},
        {"fifo", false, refused("fifo", "is not a regular file"), ""},
        {"fifo_link", true, refused("fifo_link", "is not a regular file"), ""},
        {"null", true, refused("null", "is not a regular file"), ""},
        {"folder", true, refused("folder", "is not a regular file"), ""},
        {"no/such/folder.txt", true, "No such file or directory (os error 2)", ""},
        {"/dev/full", true, "\"/dev/full\" is not a regular file", ""},
        {std::string("plain.txt\0.png", 14), true, "Invalid path: it contains a NUL character", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.name.front() == '/' ? c.name : path(c.name);
        const auto error = write_regular_file(p, bytes_of("new"), c.follow_links);
        EXPECT_EQ(error.value_or(""), c.error);
        if (!c.written_to.empty()) {
            EXPECT_EQ(read_text(dir_ / c.written_to), "new");
        }
        std::ofstream(dir_ / "target.txt") << "keep me";
    }
    // Nothing reached the FIFO (end of data, no writer left), and what the refused writes named is
    // as it was.
    char byte;
    EXPECT_EQ(::read(fifo_reader, &byte, 1), 0);
    ::close(fifo_reader);
    EXPECT_EQ(read_text(dir_ / "target.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
}

TEST_F(FileIo, AFailingWriteIsReported) {
    // A file size limit fails the write on a regular file as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = write_regular_file(path("plain.txt"), bytes_of("more than four"), false);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error.value_or(""), "File too large (os error 27)");
    // The bytes that fitted stay; nothing is rolled back.
    EXPECT_EQ(read_text(path("plain.txt")), "more");
}

TEST(OsErrorText, SystemDescriptionAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace tess
