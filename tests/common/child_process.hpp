// Running a piece of a test in a forked child, so that what it changes in its
// process (a limit, the user it runs as) or what ends it stays out of the test.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess::testing_support {

// What `run` returns in a child process, or "killed by signal N" when the child
// is ended by a signal.
inline std::string in_child_process(const std::function<std::string()>& run) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string out = run();
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return out;
}

// What `run` returns when run as an ordinary user, for whom permission bits
// hold. Root gives the user "nobody" the paths `given` and runs `run` in a child
// process that has dropped root for it.
inline std::string as_ordinary_user(const std::vector<std::filesystem::path>& given,
                                    const std::function<std::string()>& run) {
    if (::geteuid() != 0) return run();
    constexpr uid_t NOBODY = 65534;
    for (const std::filesystem::path& path : given) {
        if (::chown(path.c_str(), NOBODY, NOBODY) != 0) return "cannot give " + path.string();
    }
    return in_child_process([&] {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 &&
                             ::setuid(NOBODY) == 0 && ::geteuid() == NOBODY;
        return dropped ? run() : "cannot drop root";
    });
}

}  // namespace tess::testing_support
