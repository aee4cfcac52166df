/*
 * Runs the shared command-argument check with its paths pointed into one temporary folder made
 * once per process.
 */
#include <filesystem>

#include "fuzz_targets.hpp"

namespace {

// Export commands may write only here.
const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "tessaline-fuzz-XXXXXX").string();
        // mkdtemp fills the X's in place, and failure aborts because no folder would exist.
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tess::fuzz::command_args(data, size, scratch_dir());
    return 0;
}
