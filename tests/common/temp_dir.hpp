// Fresh directories under the system's temporary directory, removed afterwards, and
// reading back what the code under test wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tess::testing_support {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "tessaline-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A fresh TMPDIR for what the code under test writes there, the old one back afterwards.
struct TmpdirHere {
    TempDir dir;
    std::optional<std::string> old;
    TmpdirHere() {
        if (const char* value = std::getenv("TMPDIR")) old = value;
        ::setenv("TMPDIR", dir.path.c_str(), 1);
    }
    ~TmpdirHere() {
        if (old) {
            ::setenv("TMPDIR", old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
};

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry below `dir`, relative to it, sorted.
inline std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tess::testing_support
