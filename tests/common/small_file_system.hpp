// A file system of a few pages on a fresh folder, for writes that meet a full
// disk. Mounting takes root; elsewhere `mounted` is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tess::testing_support {

struct SmallFileSystem {
    static constexpr std::size_t PAGE = 4096;
    TempDir dir;
    bool mounted = false;

    explicit SmallFileSystem(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted =
            ::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Takes all the room but `free_pages` pages with the file `name`; whether
    // that came out exactly.
    bool fill_leaving(std::size_t free_pages, const std::string& name = "filler") const {
        const std::string path = dir / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::vector<char> page(PAGE, 'f');
        std::size_t size = 0;
        while (::write(fd, page.data(), PAGE) == static_cast<ssize_t>(PAGE)) size += PAGE;
        const bool room = size >= free_pages * PAGE &&
                          ::ftruncate(fd, static_cast<off_t>(size - free_pages * PAGE)) == 0;
        ::close(fd);
        return room;
    }
};

}  // namespace tess::testing_support
