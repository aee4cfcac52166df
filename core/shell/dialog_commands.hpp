// The three commands that wait for the user: picking the source picture, and saving
// and loading a project file through native dialogs. The project text is written
// and read unchanged; the page builds and parses it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/file_io.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands.hpp"

namespace tess {

using ProjectFile = std::pair<std::string, std::string>;  // path, content

std::optional<std::string> open_image(const AppHandle& app);
std::expected<std::optional<std::string>, std::string> save_project(
    const AppHandle& app, std::string content, std::optional<std::string> default_path);
std::expected<std::optional<ProjectFile>, std::string> load_project(const AppHandle& app);

// The name the save dialog offers: the last component of `default_path`, found
// from the text alone, or "project.tsq".
std::string suggested_project_name(const std::optional<std::string>& default_path);

// Project files beyond this are refused rather than read into memory.
inline constexpr std::uint64_t MAX_PROJECT_FILE_BYTES = 256ull << 20;

// The task that answers the dialog command `name` through `reply`, or nothing
// when `name` is none of the three. The task decodes its own arguments.
std::optional<std::function<void()>> dialog_command_task(const AppHandle& app,
                                                         std::string_view name, const Json& args,
                                                         ReplyChannel reply);

}  // namespace tess
