#include "export/export_folder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "../common/temp_dir.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::tree;

using Bytes = std::vector<std::uint8_t>;

TEST(ExportFolder, StemAndFolder) {
    struct Case {
        std::string chosen;  // under the temp dir
        std::string folder;  // relative to it
        std::string stem;
    };
    const Case cases[] = {
        {"export.bin", "export", "export"},
        {"archive.tar.gz", "archive.tar", "archive.tar"},
        {".pal", ".pal", ".pal"},
        {"noext", "noext", "noext"},
        {"dot.", "dot", "dot"},
        {"name.bin/", "name", "name"},
        {"deep/er/x.bin", "deep/er/x", "x"},
        {"a & b <c> \"q\" 'x'.bin", "a & b <c> \"q\" 'x'", "a & b <c> \"q\" 'x'"},
        {"Éléphant dégradé.bin", "Éléphant dégradé", "Éléphant dégradé"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        TempDir dir;
        const auto f = prepare_export_folder(dir / c.chosen);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->stem, c.stem);
        EXPECT_TRUE(fs::is_directory(dir.path / c.folder));
        EXPECT_EQ(fs::path(f->file(".bat")), dir.path / c.folder / (c.stem + ".bat"));
    }
}

TEST(ExportFolder, InvalidPathsCreateNothing) {
    TempDir dir;
    for (const std::string& chosen :
         {std::string(), std::string("/"), std::string("//"), dir / "..", dir / "x/..", dir / ".",
          dir / "\xFF\xFE.bin", dir / "\xC0\xAF.bin", dir / "\xED\xA0\x80.bin", dir / "..x",
          dir / "...x"}) {
        const auto f = prepare_export_folder(chosen);
        ASSERT_FALSE(f) << chosen;
        EXPECT_EQ(f.error(), "Invalid path") << chosen;
    }
    EXPECT_TRUE(tree(dir.path).empty());
}

TEST(ExportFolder, BareNameGoesIntoTheCurrentDirectory) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    const auto saved = save_binaries_to_disk({"bare.bin", {1}, {2}, {3}});
    fs::current_path(before);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"bare", "bare/bare.bat", "bare/bare.pal",
                                                        "bare/bare.tiles"}));
}

TEST(SaveBinaries, WritesThreeFilesAndReusesTheFolder) {
    TempDir dir;
    const std::string chosen = dir / "out/l'été & <co>.bin";
    ASSERT_TRUE(save_binaries_to_disk({chosen, {1, 2, 3, 4, 5}, {6, 7}, {8}}));
    const fs::path folder = dir.path / "out" / "l'été & <co>";
    std::ofstream(folder / "notes.txt") << "mine";

    // Shorter contents truncate the old files; an empty list gives an empty file.
    ASSERT_TRUE(save_binaries_to_disk({chosen, {9}, {}, {10, 11}}));
    EXPECT_EQ(read_bytes(folder / "l'été & <co>.bat"), Bytes{9});
    EXPECT_EQ(read_bytes(folder / "l'été & <co>.tiles"), Bytes{});
    EXPECT_EQ(read_bytes(folder / "l'été & <co>.pal"), (Bytes{10, 11}));
    EXPECT_EQ(testing_support::read_text(folder / "notes.txt"), "mine");
    EXPECT_EQ(tree(folder).size(), 4u);
}

TEST(SaveBinaries, FailuresKeepWhatWasWritten) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& folder);  // the folder "x" under the temp dir
        std::string error;
        std::vector<std::string> left;  // what is in the temp dir afterwards
    };
    const Case cases[] = {
        {"a file has the folder's name",
         [](const fs::path& folder) { std::ofstream(folder) << "f"; },
         "Failed to create directory: File exists (os error 17)",
         {"x"}},
        {"the .bat file cannot be opened",
         [](const fs::path& folder) { fs::create_directories(folder / "x.bat"); },
         "Failed to write BAT file: Is a directory (os error 21)",
         {"x", "x/x.bat"}},
        {"the .tiles file cannot be opened",
         [](const fs::path& folder) { fs::create_directories(folder / "x.tiles"); },
         "Failed to write tiles file: Is a directory (os error 21)",
         {"x", "x/x.bat", "x/x.tiles"}},
        {"the .pal file cannot be opened",
         [](const fs::path& folder) { fs::create_directories(folder / "x.pal"); },
         "Failed to write palette file: Is a directory (os error 21)",
         {"x", "x/x.bat", "x/x.pal", "x/x.tiles"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.arrange(dir.path / "x");
        const auto saved = save_binaries_to_disk({dir / "x.bin", {1}, {2}, {3}});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(tree(dir.path), c.left);
        if (fs::is_regular_file(dir.path / "x/x.bat") && !fs::is_symlink(dir.path / "x/x.bat")) {
            EXPECT_EQ(read_bytes(dir.path / "x/x.bat"), Bytes{1});
        }
    }
}

TEST(SaveBinaries, WriteThatFailsHalfway) {
    // A file size limit fails the write as a full disk would.
    TempDir dir;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_binaries_to_disk({dir / "x.bin", {1}, {2, 2}, {3}});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write tiles file: File too large (os error 27)");
    EXPECT_EQ(read_bytes(dir.path / "x/x.bat"), Bytes{1});
    EXPECT_EQ(read_bytes(dir.path / "x/x.tiles"), Bytes{2});
}

TEST(SaveBinaries, RefusesWhatIsNotARegularFileWithoutWaiting) {
    ::alarm(20);  // a write that waits on the FIFO fails the test instead of hanging it
    TempDir dir;
    fs::create_directories(dir.path / "x");
    ASSERT_EQ(::mkfifo((dir / "x/x.tiles").c_str(), 0644), 0);
    fs::create_directories(dir.path / "d");
    fs::create_symlink("/dev/null", dir.path / "d/d.bat");
    using namespace std::string_literals;
    const struct {
        std::string base_path, error;
    } cases[] = {
        {dir / "x.bin",
         "Failed to write tiles file: \"" + dir / "x/x.tiles" + "\" is not a regular file"},
        {dir / "d.bin",
         "Failed to write BAT file: \"" + dir / "d/d.bat" + "\" is not a regular file"},
        // The system would see only the part before the NUL.
        {dir / "x" + "\0/../evil.bin"s, "Invalid path: it contains a NUL character"},
        {dir / "new.bin" + "\0"s, "Invalid path: it contains a NUL character"},
    };
    for (const auto& c : cases) {
        const auto saved = save_binaries_to_disk({c.base_path, {1}, {2}, {3}});
        ASSERT_FALSE(saved) << c.base_path;
        EXPECT_EQ(saved.error(), c.error);
    }
    ::alarm(0);
    EXPECT_TRUE(fs::is_fifo(dir.path / "x/x.tiles"));
    EXPECT_EQ(tree(dir.path),
              (std::vector<std::string>{"d", "d/d.bat", "x", "x/x.bat", "x/x.tiles"}));
}

TEST(SaveBinaries, FolderThatCannotBeCreated) {
    TempDir dir;
    std::ofstream(dir.path / "plain") << "f";
    // A file where an ancestor folder is expected.
    auto saved = save_binaries_to_disk({dir / "plain/sub/x.bin", {1}, {2}, {3}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to create directory: Not a directory (os error 20)");

    // A read-only parent. Root writes through permission bits, so there the
    // parent is /sys, which refuses new entries to everyone.
    std::string chosen, expected;
    if (::geteuid() == 0) {
        ASSERT_TRUE(fs::is_directory("/sys"));
        chosen = "/sys/tessaline-export-test/x.bin";
        expected = "Failed to create directory: Operation not permitted (os error 1)";
    } else {
        fs::create_directories(dir.path / "ro");
        ::chmod((dir / "ro").c_str(), 0555);
        chosen = dir / "ro/sub/x.bin";
        expected = "Failed to create directory: Permission denied (os error 13)";
    }
    saved = save_binaries_to_disk({chosen, {1}, {2}, {3}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), expected);
    EXPECT_FALSE(fs::exists(fs::path(chosen).parent_path()));
}

TEST(ExportFolder, NewFoldersFollowTheFileCreationMask) {
    TempDir dir;
    const mode_t old = ::umask(022);
    const auto f = prepare_export_folder(dir / "a/b/c.bin");
    ::umask(old);
    ASSERT_TRUE(f);
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
    }
}

}  // namespace
}  // namespace tess
