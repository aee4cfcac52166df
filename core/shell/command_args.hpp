// Strict decoding of command arguments: each argument is looked up by its key and
// decoded by its type; an integer is a JSON number written without fraction or
// exponent. The first missing or bad argument rejects the call, naming the key and
// the command.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

using Json = nlohmann::json;
using TextMap = std::map<std::string, std::string>;

template <class T>
std::expected<T, std::string> decode_value(const Json& value);

// The value of `key` in `args` decoded as T. `args` that is not an object has no keys.
template <class T>
std::expected<T, std::string> decode_arg(const Json& args, std::string_view command,
                                         std::string_view key);

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);
std::string unknown_command_text(std::string_view command);

}  // namespace tess
