// One figure of a process's /proc status, such as "VmRSS" or "VmSize", in KiB.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tess::testing_support {

// 0 when the process or the field is not there.
inline std::uint64_t status_kib(const std::string& field, pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    const std::string key = field + ":";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    return 0;
}

}  // namespace tess::testing_support
