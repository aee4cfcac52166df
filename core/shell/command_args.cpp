/*
 * Turns JSON argument values into typed C++ values, each failure giving an error text rather than
 * an exception. decode_arg finds the key and decode_value picks the specialization for the
 * requested type. The integer and list helpers beneath it share wrong_type and out_of_range, so
 * every message reads "invalid type" or "invalid value", then the value found, then what was
 * expected. Binary values from parse_json_text pass through decode_list as if they were the arrays
 * they replaced, errors included.
 */
#include "shell/command_args.hpp"

#include <limits>

namespace tess {
namespace {

using Fail = std::unexpected<std::string>;

// Names the value in error messages. A binary value and an array both read "a sequence", so a byte
// array held as binary is described exactly like the array that was sent; strings keep the JSON
// quotes that dump adds.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::array:
        case Json::value_t::binary:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        default:
            return "an unsupported value";
    }
}

Fail wrong_type(const Json& v, std::string_view expected) {
    return Fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Used when the type is right but the number falls outside T, e.g. "invalid value: integer `300`,
// expected an integer from 0 to 255".
Fail out_of_range(const Json& v, std::string_view expected) {
    return Fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// Whole numbers only, within [lo, hi]. Unsigned values above INT64_MAX arrive as
// number_unsigned; negatives as number_integer.
template <class T>
std::expected<T, std::string> decode_integer(const Json& v, std::string_view name) {
    // is_number_integer holds for both signed and unsigned JSON integers, while a float fails here
    // even when it is whole, so 3.0 is rejected as a floating point rather than read as 3.
    if (!v.is_number_integer()) return wrong_type(v, name);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return out_of_range(v, name);
        return static_cast<T>(u);
    }
    const auto i = v.get<std::int64_t>();
    // Only number_integer reaches here, normally a negative: for an unsigned T such as uint32_t,
    // -1 fails the i < 0 test; for int32_t the two-sided check catches -2147483649.
    if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
            return out_of_range(v, name);
    } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            return out_of_range(v, name);
    }
    return static_cast<T>(i);
}

// An array of bytes held as one binary value (shell/args_json.hpp): each byte
// decodes as the integer it was written as.
template <class T>
std::expected<std::vector<T>, std::string> decode_byte_array(
    const std::vector<std::uint8_t>& bytes) {
    // For uint8_t the bytes are the result as they stand. Any other T decodes each byte as a fresh
    // unsigned JSON integer, so a byte list sent where booleans are expected fails with the same
    // "integer `1`, expected a boolean" that an ordinary array would give.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } else {
        std::vector<T> out;
        out.reserve(bytes.size());
        for (const std::uint8_t b : bytes) {
            auto decoded = decode_value<T>(Json(b));
            if (!decoded) return Fail(std::move(decoded.error()));
            out.push_back(std::move(*decoded));
        }
        return out;
    }
}

template <class T>
std::expected<std::vector<T>, std::string> decode_list(const Json& v, std::string_view name) {
    // A binary value takes the byte path; anything that is neither binary nor an array is a wrong
    // type against the sequence's own name.
    if (v.is_binary()) return decode_byte_array<T>(v.get_binary());
    if (!v.is_array()) return wrong_type(v, name);
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& element : v) {
        auto decoded = decode_value<T>(element);
        // The first bad element stops decoding, and its own message is returned without its index.
        if (!decoded) return Fail(std::move(decoded.error()));
        out.push_back(std::move(*decoded));
    }
    return out;
}

}  // namespace

template <>
std::expected<std::string, std::string> decode_value(const Json& v) {
    if (!v.is_string()) return wrong_type(v, "a string");
    return v.get<std::string>();
}
template <>
std::expected<std::optional<std::string>, std::string> decode_value(const Json& v) {
    // Null and a string both decode; null becomes the empty optional, the same result decode_arg
    // gives for a missing key.
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return wrong_type(v, "a string or null");
    return std::optional<std::string>{v.get<std::string>()};
}
template <>
std::expected<bool, std::string> decode_value(const Json& v) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    return v.get<bool>();
}
template <>
std::expected<std::uint8_t, std::string> decode_value(const Json& v) {
    return decode_integer<std::uint8_t>(v, "an integer from 0 to 255");
}
template <>
std::expected<std::uint32_t, std::string> decode_value(const Json& v) {
    return decode_integer<std::uint32_t>(v, "an integer from 0 to 4294967295");
}
template <>
std::expected<std::int32_t, std::string> decode_value(const Json& v) {
    return decode_integer<std::int32_t>(v, "an integer from -2147483648 to 2147483647");
}
template <>
std::expected<std::uint64_t, std::string> decode_value(const Json& v) {
    return decode_integer<std::uint64_t>(v, "an integer from 0 to 18446744073709551615");
}
template <>
std::expected<std::vector<std::uint8_t>, std::string> decode_value(const Json& v) {
    return decode_list<std::uint8_t>(v, "a sequence of integers from 0 to 255");
}
template <>
std::expected<std::vector<std::int32_t>, std::string> decode_value(const Json& v) {
    return decode_list<std::int32_t>(v, "a sequence of 32-bit integers");
}
template <>
std::expected<std::vector<std::uint64_t>, std::string> decode_value(const Json& v) {
    return decode_list<std::uint64_t>(v, "a sequence of unsigned integers");
}
template <>
std::expected<std::vector<bool>, std::string> decode_value(const Json& v) {
    return decode_list<bool>(v, "a sequence of booleans");
}
template <>
std::expected<std::vector<std::string>, std::string> decode_value(const Json& v) {
    return decode_list<std::string>(v, "a sequence of strings");
}
template <>
std::expected<std::vector<std::vector<std::string>>, std::string> decode_value(const Json& v) {
    return decode_list<std::vector<std::string>>(v, "a sequence of sequences of strings");
}
template <>
std::expected<TextMap, std::string> decode_value(const Json& v) {
    // Every value must be a string; the error names the value found, not the key it sits under.
    if (!v.is_object()) return wrong_type(v, "a map of strings");
    TextMap out;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) return wrong_type(value, "a string");
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

template <class T>
std::expected<T, std::string> decode_arg(const Json& args, std::string_view command,
                                         std::string_view key) {
    // find is only called on an object; for anything else the iterator stays end() and the
    // argument is treated as a missing key.
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) {
        // An absent optional text is no text.
        if constexpr (std::is_same_v<T, std::optional<std::string>>) return T{};
        return Fail(
            invalid_argument_text(command, key, "missing required key " + std::string(key)));
    }
    auto decoded = decode_value<T>(*it);
    // Wraps the inner reason with the key and the command, e.g. "invalid args `seed` for command
    // `run_conversion`: invalid value: integer `-1`, expected an integer from 0 to
    // 18446744073709551615".
    if (!decoded) return Fail(invalid_argument_text(command, key, decoded.error()));
    return decoded;
}

// The template is defined only here, so callers in other files can use decode_arg only with the
// types instantiated below.
#define TESS_DECODE_ARG(T)                                                              \
    template std::expected<T, std::string> decode_arg<T>(const Json&, std::string_view, \
                                                         std::string_view);
TESS_DECODE_ARG(std::string)
TESS_DECODE_ARG(std::optional<std::string>)
TESS_DECODE_ARG(bool)
TESS_DECODE_ARG(std::uint8_t)
TESS_DECODE_ARG(std::uint32_t)
TESS_DECODE_ARG(std::uint64_t)
TESS_DECODE_ARG(std::vector<std::uint8_t>)
TESS_DECODE_ARG(std::vector<std::int32_t>)
TESS_DECODE_ARG(std::vector<std::uint64_t>)
TESS_DECODE_ARG(std::vector<bool>)
TESS_DECODE_ARG(std::vector<std::vector<std::string>>)
TESS_DECODE_ARG(TextMap)
#undef TESS_DECODE_ARG

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string unknown_command_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

}  // namespace tess
