#include "export/export_folder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "../common/child_process.hpp"
#include "../common/small_file_system.hpp"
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

// A failure leaves the earlier export whole: no file of the new one replaces
// its file before every new file is whole and every name has been taken.
TEST(SaveBinaries, FailuresLeaveTheEarlierExport) {
    const std::string long_stem(250, 's');
    struct Case {
        const char* name;
        std::string stem;
        const char* in_the_way;  // the extension of the earlier file a folder replaces, or ""
        std::string error;
        std::vector<std::string> left;  // in the folder afterwards
    };
    const Case cases[] = {
        {"the .bat file cannot be opened",
         "x",
         ".bat",
         "Failed to write BAT file: Is a directory (os error 21)",
         {"x.bat", "x.pal", "x.tiles"}},
        {"the .tiles file cannot be opened",
         "x",
         ".tiles",
         "Failed to write tiles file: Is a directory (os error 21)",
         {"x.bat", "x.pal", "x.tiles"}},
        {"the .pal file cannot be opened",
         "x",
         ".pal",
         "Failed to write palette file: Is a directory (os error 21)",
         {"x.bat", "x.pal", "x.tiles"}},
        // 250 bytes: the folder, the .bat and the .pal take the name, the .tiles cannot.
        {"a stem too long for the .tiles name",
         long_stem,
         "",
         "Failed to write tiles file: File name too long (os error 36)",
         {long_stem + ".bat", long_stem + ".pal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir.path / c.stem;
        fs::create_directories(folder);
        // The earlier export, each file as far as its name goes.
        for (const char* extension : {".bat", ".tiles", ".pal"})
            std::ofstream(folder / (c.stem + extension)) << "earlier";
        if (*c.in_the_way) {
            fs::remove(folder / (c.stem + c.in_the_way));
            fs::create_directories(folder / (c.stem + c.in_the_way));
        }
        const auto saved = save_binaries_to_disk({dir / (c.stem + ".bin"), {1}, {2}, {3}});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(tree(folder), c.left) << "no temporary file is left";
        for (const std::string& name : c.left) {
            if (fs::is_regular_file(folder / name)) {
                EXPECT_EQ(testing_support::read_text(folder / name), "earlier") << name;
            }
        }
    }
}

TEST(SaveBinaries, FolderTakenByAFile) {
    TempDir dir;
    std::ofstream(dir.path / "x") << "f";
    const auto saved = save_binaries_to_disk({dir / "x.bin", {1}, {2}, {3}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to create directory: File exists (os error 17)");
    EXPECT_EQ(tree(dir.path), std::vector<std::string>{"x"});
}

TEST(SaveBinaries, WriteThatFailsHalfway) {
    // A file size limit fails the write as a full disk would.
    TempDir dir;
    ASSERT_TRUE(save_binaries_to_disk({dir / "x.bin", {7}, {7}, {7}}));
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
    // The earlier export, whole: the new .bat was whole too, but never replaced it.
    EXPECT_EQ(read_bytes(dir.path / "x/x.bat"), Bytes{7});
    EXPECT_EQ(read_bytes(dir.path / "x/x.tiles"), Bytes{7});
    EXPECT_EQ(read_bytes(dir.path / "x/x.pal"), Bytes{7});
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"x", "x/x.bat", "x/x.pal", "x/x.tiles"}));
}

// A full disk meets the .tiles file. Where the folder takes temporary files,
// they are all made whole first; where it does not (an ordinary user whose
// files are in a folder that is not theirs), the files are written in place
// once room for each is reserved. Either way the earlier export stays whole,
// and once there is room the same export goes through.
TEST(SaveBinaries, FullDiskLeavesTheEarlierExport) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
    const struct {
        const char* name;
        bool in_place;
    } cases[] = {{"beside the files", false}, {"in place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::SmallFileSystem disk(64 << 10);
        ASSERT_TRUE(disk.mounted);
        const std::string chosen = disk.dir / "export.bin";
        const SaveBinariesArgs earlier{chosen, Bytes(4096, 1), Bytes(8192, 2), Bytes(512, 3)};
        const SaveBinariesArgs larger{chosen, Bytes(4096, 7), Bytes(16384, 8), Bytes(512, 9)};
        ASSERT_TRUE(save_binaries_to_disk(earlier));
        const fs::path folder = disk.dir.path / "export";
        const std::vector<fs::path> files{folder / "export.bat", folder / "export.tiles",
                                          folder / "export.pal"};
        const auto save = [&] {
            const auto run = [&] {
                const auto saved = save_binaries_to_disk(larger);
                return saved ? std::string("saved") : saved.error();
            };
            return c.in_place ? testing_support::as_ordinary_user(files, run) : run();
        };
        const auto holds = [&](const SaveBinariesArgs& e) {
            return read_bytes(files[0]) == e.bat_data && read_bytes(files[1]) == e.tiles_data &&
                   read_bytes(files[2]) == e.pal_data;
        };
        // One page free: a new .bat fits, the larger .tiles does not.
        ASSERT_TRUE(disk.fill_leaving(1));
        EXPECT_EQ(save(), "Failed to write tiles file: No space left on device (os error 28)");
        EXPECT_TRUE(holds(earlier));
        EXPECT_EQ(tree(folder),
                  (std::vector<std::string>{"export.bat", "export.pal", "export.tiles"}));
        fs::remove(disk.dir.path / "filler");
        EXPECT_EQ(save(), "saved");
        EXPECT_TRUE(holds(larger));
        EXPECT_EQ(tree(folder),
                  (std::vector<std::string>{"export.bat", "export.pal", "export.tiles"}));
    }
}

// A killed export leaves its temporary file; the next export into the folder,
// killed or not, removes it, and nothing else there.
TEST(SaveBinaries, TheNextExportRemovesWhatKilledOnesLeft) {
    TempDir dir;
    const std::string chosen = dir / "export.bin";
    ASSERT_TRUE(save_binaries_to_disk({chosen, {1}, {2}, {3}}));
    std::ofstream(dir.path / "export/notes.txt") << "mine";
    for (int kill = 0; kill < 3; ++kill) {
        // The file size limit's signal ends the export midway through the .bat.
        EXPECT_EQ(testing_support::in_child_process([&] {
                      std::signal(SIGXFSZ, SIG_DFL);
                      const struct rlimit small { 4096, 4096 };
                      ::setrlimit(RLIMIT_FSIZE, &small);
                      static_cast<void>(save_binaries_to_disk({chosen, Bytes(8192, 9), {2}, {3}}));
                      return std::string("not killed");
                  }),
                  "killed by signal " + std::to_string(SIGXFSZ));
        EXPECT_EQ(tree(dir.path / "export").size(), 4u + 1u) << "after kill " << kill;
    }
    ASSERT_TRUE(save_binaries_to_disk({chosen, {4}, {5}, {6}}));
    EXPECT_EQ(tree(dir.path / "export"),
              (std::vector<std::string>{"export.bat", "export.pal", "export.tiles", "notes.txt"}));
    EXPECT_EQ(read_bytes(dir.path / "export/export.bat"), Bytes{4});
}

// Links planted in an export folder lead nowhere: each file is put in the link's
// place. A link in the folder's own place is the user's and is followed.
TEST(SaveBinaries, LinksInTheFolderAreReplacedNotFollowed) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& dir);  // the temp dir, with "outside/victim" in it
        std::string error;                     // "" when the save succeeds
        std::vector<std::string> left;         // in the temp dir afterwards, outside/ aside
    };
    const Case cases[] = {
        {"a link at the .bat to a file outside",
         [](const fs::path& dir) { fs::create_symlink(dir / "outside/victim", dir / "x/x.bat"); },
         "",
         {"x", "x/x.bat", "x/x.pal", "x/x.tiles"}},
        {"a dangling link at the .tiles leading outside",
         [](const fs::path& dir) { fs::create_symlink(dir / "outside/made", dir / "x/x.tiles"); },
         "",
         {"x", "x/x.bat", "x/x.pal", "x/x.tiles"}},
        {"a link at the .pal to a device",
         [](const fs::path& dir) { fs::create_symlink("/dev/null", dir / "x/x.pal"); },
         "",
         {"x", "x/x.bat", "x/x.pal", "x/x.tiles"}},
        {"the folder is a link to a folder",
         [](const fs::path& dir) {
             fs::remove(dir / "x");
             fs::create_directories(dir / "elsewhere");
             fs::create_symlink(dir / "elsewhere", dir / "x");
         },
         "",
         {"elsewhere", "elsewhere/x.bat", "elsewhere/x.pal", "elsewhere/x.tiles", "x"}},
        {"the folder is a dangling link",
         [](const fs::path& dir) {
             fs::remove(dir / "x");
             fs::create_symlink(dir / "outside/made", dir / "x");
         },
         "Failed to create directory: File exists (os error 17)",
         {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path / "outside");
        std::ofstream(dir.path / "outside/victim") << "keep me";
        fs::create_directories(dir.path / "x");
        c.arrange(dir.path);
        const auto saved = save_binaries_to_disk({dir / "x.bin", {1}, {2}, {3}});
        EXPECT_EQ(saved ? "" : saved.error(), c.error);
        EXPECT_EQ(tree(dir.path / "outside"), std::vector<std::string>{"victim"});
        EXPECT_EQ(testing_support::read_text(dir.path / "outside/victim"), "keep me");
        fs::remove_all(dir.path / "outside");
        EXPECT_EQ(tree(dir.path), c.left);
        if (!saved) continue;
        const fs::path folder = fs::canonical(dir.path / "x");
        EXPECT_EQ(read_bytes(folder / "x.bat"), Bytes{1});
        EXPECT_EQ(read_bytes(folder / "x.tiles"), Bytes{2});
        EXPECT_EQ(read_bytes(folder / "x.pal"), Bytes{3});
        for (const char* file : {"x.bat", "x.tiles", "x.pal"})
            EXPECT_FALSE(fs::is_symlink(folder / file)) << file;
    }
}

// Two exports into one folder at once, and someone reading the files meanwhile:
// every read, and every file at the end, is one export's file whole.
TEST(SaveBinaries, ExportsAtOnceEachLeaveWholeFiles) {
    TempDir dir;
    const std::string chosen = dir / "x.bin";
    const SaveBinariesArgs exports[] = {
        {chosen, Bytes(200000, 0xA1), Bytes(300000, 0xA2), Bytes(512, 0xA3)},
        {chosen, Bytes(100000, 0xB1), Bytes(150000, 0xB2), Bytes(256, 0xB3)},
    };
    ASSERT_TRUE(save_binaries_to_disk(exports[0]));
    const auto whole = [&](const fs::path& file, Bytes SaveBinariesArgs::*field) {
        const Bytes bytes = read_bytes(file);
        return bytes == exports[0].*field || bytes == exports[1].*field;
    };
    const struct {
        const char* file;
        Bytes SaveBinariesArgs::*field;
    } files[] = {{"x/x.bat", &SaveBinariesArgs::bat_data},
                 {"x/x.tiles", &SaveBinariesArgs::tiles_data},
                 {"x/x.pal", &SaveBinariesArgs::pal_data}};

    std::atomic<int> writers_left{2};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const SaveBinariesArgs& e : exports) {
        writers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (!save_binaries_to_disk(e)) ++failures;
            }
            --writers_left;
        });
    }
    int torn_reads = 0;
    while (writers_left > 0) {
        for (const auto& f : files) torn_reads += whole(dir.path / f.file, f.field) ? 0 : 1;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn_reads, 0);
    for (const auto& f : files) EXPECT_TRUE(whole(dir.path / f.file, f.field)) << f.file;
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"x", "x/x.bat", "x/x.pal", "x/x.tiles"}));
}

TEST(SaveBinaries, RefusesWhatIsNotARegularFileWithoutWaiting) {
    ::alarm(20);  // a write that waits on the FIFO fails the test instead of hanging it
    TempDir dir;
    fs::create_directories(dir.path / "x");
    ASSERT_EQ(::mkfifo((dir / "x/x.tiles").c_str(), 0644), 0);
    fs::create_directories(dir.path / "d");
    // A socket in the file's place: not a regular file, and no link to follow.
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir / "d/d.bat";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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
    ::close(socket_fd);
    EXPECT_TRUE(fs::is_fifo(dir.path / "x/x.tiles"));
    EXPECT_TRUE(fs::is_socket(dir.path / "d/d.bat"));
    // The refused .tiles stops the whole export: no .bat was put in place either.
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"d", "d/d.bat", "x", "x/x.tiles"}));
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
