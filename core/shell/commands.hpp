// The command table: eight named commands with JSON arguments, and the JSON form
// of their replies and of the progress event.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/conversion.hpp"
#include "shell/app_handle.hpp"
#include "shell/command_args.hpp"

namespace tess {

// One outcome per request: a compact JSON reply, or the failure text.
struct CommandOutcome {
    bool ok = false;
    std::string text;
};
using ReplyChannel = std::function<void(CommandOutcome)>;

inline constexpr std::string_view PROGRESS_EVENT = "conversion-progress";

// Runs the named command (the dialog commands as tasks through app.spawn) and
// answers through `reply`. Returns false, without reading any argument or
// replying, when the name is not one of the eight; the shell then rejects the call
// with unknown_command_text.
bool dispatch_command(const AppHandle& app, std::string_view name, const Json& args,
                      ReplyChannel reply);

// Runs one command's work for `dispatch_command` and the dialog tasks: running
// out of memory, or any other exception, becomes a failure reply instead of
// ending the process.
CommandOutcome run_guarded(std::string_view name, const std::function<CommandOutcome()>& work);
std::string out_of_memory_text(std::string_view name);

// For a process that answers command after command (the window, the harness's
// --serve): call once at its start, before any thread exists. A conversion's
// pictures are made and freed on worker threads; with an arena per thread and
// the heap handed back after every command, each conversion faulted in and
// zeroed all its pages again. Two arenas let the threads reuse each other's
// freed memory, and fixed thresholds (which also stop glibc from moving them)
// keep blocks under 32 MiB in the arenas and give an arena's free top back only
// beyond 64 MiB, so what one conversion frees serves the next.
void tune_allocator_for_long_run();

// Compact JSON, UTF-8 written as itself, keys in record order.
std::string to_json_text(const nlohmann::ordered_json& value);
std::string progress_payload(const ProgressEvent& event);
nlohmann::ordered_json conversion_result_json(const ConversionResult& result);

}  // namespace tess
