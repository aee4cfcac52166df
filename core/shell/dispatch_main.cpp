// tessaline-dispatch: the command interface without a window, for tests,
// benchmarks and checks. It calls the same dispatch_command as the program.
//
//   tessaline-dispatch COMMAND < arguments.json
//   tessaline-dispatch --serve      (one "COMMAND <json>" request per line)
//
// Each request prints its events as "event NAME PAYLOAD", then "ok REPLY" or
// "err TEXT-AS-JSON-STRING".
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "shell/args_json.hpp"
#include "shell/commands.hpp"

namespace {

void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string json_string(const std::string& text) {
    return tess::to_json_text(text);
}

// Answers one request; returns true when it succeeded.
bool serve_request(const tess::AppHandle& app, const std::string& command,
                   const std::string& args_text) {
    tess::Json args;
    if (args_text.find_first_not_of(" \t\r\n") != std::string::npos) {
        args = tess::parse_json_text(args_text);
        if (args.is_discarded()) {
            write_line("err " +
                       json_string("invalid JSON arguments for command `" + command + "`"));
            std::fflush(stdout);
            return false;
        }
    }
    bool ok = false;
    const bool handled = tess::dispatch_command(app, command, args, [&](tess::CommandOutcome out) {
        ok = out.ok;
        write_line(out.ok ? "ok " + out.text : "err " + json_string(out.text));
    });
    if (!handled) write_line("err " + json_string(tess::unknown_command_text(command)));
    std::fflush(stdout);
    return handled && ok;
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
    tess::AppHandle app;
    app.emit = [](std::string_view event, const std::string& payload) {
        write_line("event " + std::string(event) + " " + payload);
    };
    // Tasks run to the end before the request is answered: one request at a time.
    app.spawn = [](std::function<void()> task) { task(); };

    const std::string mode = argv[1];
    if (mode != "--serve") {
        std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
        return serve_request(app, mode, input) ? 0 : 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const auto space = line.find(' ');
        serve_request(app, line.substr(0, space),
                      space == std::string::npos ? std::string() : line.substr(space + 1));
    }
    return 0;
}
