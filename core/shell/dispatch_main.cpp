// tessaline-dispatch: the command interface without a window, for tests,
// benchmarks and checks. It calls the same dispatch_command as the program.
//
//   tessaline-dispatch COMMAND < arguments.json
//   tessaline-dispatch --serve      (one "COMMAND <json>" request per line)
//
// Each request prints its events as "event NAME PAYLOAD", then "ok REPLY" or
// "err TEXT-AS-JSON-STRING". Every line is flushed as it is written, so that a
// reader sees a conversion's progress while it runs.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "shell/args_json.hpp"
#include "shell/commands.hpp"

namespace {

// `head` and `text` as one line; a reply of hundreds of megabytes is not copied
// to put its head in front.
void write_line(std::string_view head, std::string_view text = {}) {
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string json_string(const std::string& text) {
    return tess::to_json_text(text);
}

// Answers one request; returns true when it succeeded.
bool answer_request(const tess::AppHandle& app, const std::string& command,
                    std::string_view args_text) {
    tess::Json args;
    if (args_text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        args = tess::parse_json_text(args_text);
        if (args.is_discarded()) {
            write_line("err ", json_string("invalid JSON arguments for command `" + command + "`"));
            return false;
        }
    }
    bool ok = false;
    const bool handled = tess::dispatch_command(app, command, args, [&](tess::CommandOutcome out) {
        ok = out.ok;
        if (out.ok)
            write_line("ok ", out.text);
        else
            write_line("err ", json_string(out.text));
    });
    if (!handled) write_line("err ", json_string(tess::unknown_command_text(command)));
    return handled && ok;
}

// The request's JSON and the reply line are held outside the command table's
// own guard, so running out of memory there is answered here.
bool serve_request(const tess::AppHandle& app, const std::string& command,
                   std::string_view args_text) {
    try {
        return answer_request(app, command, args_text);
    } catch (const std::bad_alloc&) {
        write_line("err ", json_string(tess::out_of_memory_text(command)));
        return false;
    }
}

// Standard input through stdio's own buffer: an export request's line is a
// megabyte of digits, and iostreams synchronised with stdio read it a character
// at a time.
std::string read_all_input() {
    std::string input;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, n);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs(
            "usage: tessaline-dispatch COMMAND < arguments.json\n"
            "       tessaline-dispatch --serve\n",
            stderr);
        return 2;
    }
    tess::tune_allocator_for_long_run();
    tess::AppHandle app;
    app.emit = [](std::string_view event, const std::string& payload) {
        write_line("event " + std::string(event) + " ", payload);
    };
    // Tasks run to the end before the request is answered: one request at a time.
    app.spawn = [](std::function<void()> task) { task(); };

    const std::string mode = argv[1];
    if (mode != "--serve") return serve_request(app, mode, read_all_input()) ? 0 : 1;

    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = ::getline(&line, &capacity, stdin)) >= 0) {
        std::string_view request(line, static_cast<std::size_t>(length));
        if (!request.empty() && request.back() == '\n') request.remove_suffix(1);
        if (request.empty()) continue;
        const auto space = request.find(' ');
        serve_request(
            app, std::string(request.substr(0, space)),
            space == std::string_view::npos ? std::string_view() : request.substr(space + 1));
    }
    std::free(line);
    return 0;
}
