// One `tessaline-dispatch --serve` process driven through its pipes, with a
// deadline on every read: a request that hangs the harness fails the test
// instead of hanging it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tess::testing_support {

class ServeSession {
  public:
    // `tmpdir` becomes the process's TMPDIR; standard error goes to `stderr_path`.
    ServeSession(const std::string& tmpdir, const std::string& stderr_path) {
        ::signal(SIGPIPE, SIG_IGN);  // a harness that died is reported, not fatal here
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, 2);
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            ::execl(TESSALINE_DISPATCH, TESSALINE_DISPATCH, "--serve", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ServeSession(const ServeSession&) = delete;
    ServeSession& operator=(const ServeSession&) = delete;

    ~ServeSession() {
        if (to_ >= 0) ::close(to_);
        // End of input ends the process; one that does not end is killed.
        for (int i = 0; i < 500 && !exited(); ++i) ::usleep(10000);
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        ::close(from_);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& command, const std::string& args_json) {
        const std::string line = command + " " + args_json + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "the harness no longer reads its input";
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The next line of output, or nothing when none came within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    // Whatever output is there now, without waiting; it stays to be read.
    const std::string& available_now() {
        while (fill(0)) {
        }
        return pending_;
    }

    // One request's lines, its events and then its "ok"/"err" line; an empty
    // list when the answer did not come in time (recorded as a failure).
    std::vector<std::string> request(const std::string& command, const std::string& args_json,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        send(command, args_json);
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
            if (!line) {
                ADD_FAILURE() << command << ": no answer (the harness ended, or took over "
                              << timeout.count() << " ms)";
                return {};
            }
            lines.push_back(*line);
            if (line->starts_with("ok ") || line->starts_with("err ")) return lines;
        }
    }

  private:
    // Reads what arrives within `timeout_ms`; false when nothing did.
    bool fill(int timeout_ms) {
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[1 << 16];
        const ssize_t n = ::read(from_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool exited() {
        if (done_) return true;
        done_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        return done_;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int status_ = 0;
    bool done_ = false;
    std::string pending_;
};

}  // namespace tess::testing_support
