// Arguments read through the compact parser decode exactly as through the plain
// DOM parser: same values, same rejection texts.
#include "shell/args_json.hpp"

#include <gtest/gtest.h>

namespace tess {
namespace {

// Decodes key "v" of `args` as T and writes the outcome as text.
template <class T>
std::string outcome(const Json& args) {
    // `decode_arg` reads key "v" and names the command "cmd" in any rejection. The result converts
    // to false on failure and then carries the rejection text in `error()`, which is reported
    // after an "error: " prefix.
    const auto r = decode_arg<T>(args, "cmd", "v");
    if (!r) return "error: " + r.error();
    // The sign strings below look only at the "error: " prefix, so any other text counts as a
    // value taken, whichever branch made it.
    if constexpr (std::is_same_v<T, std::vector<bool>>) {
        return Json(*r).dump();
    } else {
        // Re-encoding the decoded value through Json and dumping it turns results from both
        // parsers into text that can be compared directly.
        return "ok: " + Json(*r).dump();
    }
}

// The order is fixed so that position k of each sign string below means the same type: u8 list,
// u64 list, i32 list, bool list, list of string lists, string, u32, TextMap.
std::vector<std::string> all_outcomes(const Json& args) {
    return {outcome<std::vector<std::uint8_t>>(args),
            outcome<std::vector<std::uint64_t>>(args),
            outcome<std::vector<std::int32_t>>(args),
            outcome<std::vector<bool>>(args),
            outcome<std::vector<std::vector<std::string>>>(args),
            outcome<std::string>(args),
            outcome<std::uint32_t>(args),
            outcome<TextMap>(args)};
}

TEST(ArgsJson, DecodesLikeThePlainParser) {
    const char* values[] = {
        "[]",
        "[0,255]",
        "[0,256]",
        "[1,-1]",
        "[1,2.0]",
        "[1e3]",
        "[7,\"a\"]",
        "[[1,2],[3]]",
        "[[\"#FFFFFF\"],[]]",
        "[true,false]",
        "[1,[2]]",
        "[[],[1]]",
        "5",
        "\"x\"",
        "null",
        "{\"a\":[1]}",
        "{\"a\":\"b\"}",
        "[255,255,255,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,300]",
    };
    for (const char* value : values) {
        // Each value sits under "v" beside an unrelated "w" list, so decoding must pick its key
        // out of an object that has other members too.
        const std::string text = std::string("{\"v\":") + value + ",\"w\":[1,2]}";
        const Json plain = Json::parse(text);
        const Json compact = parse_json_text(text);
        ASSERT_FALSE(compact.is_discarded()) << text;
        // Comparing whole vectors of outcome texts makes rejection messages match byte for byte as
        // well as decoded values.
        EXPECT_EQ(all_outcomes(compact), all_outcomes(plain)) << text;
    }
    // Which of the types above take a value, '+' for each, so that both parsers
    // agreeing means more than both failing alike.
    const std::pair<const char*, const char*> taken_by[] = {
        {"[0,255]", "+++-----"},
        {"[1,-1]", "--+-----"},
        {"[[\"#FFFFFF\"],[]]", "----+---"},
        {"5", "------+-"},
    };
    // Example: "[0,255]" gives "+++-----". Both numbers fit u8, u64 and i32 lists, while the other
    // five types refuse a list of numbers.
    for (const auto& [value, taken] : taken_by) {
        std::string signs;
        for (const std::string& o :
             all_outcomes(parse_json_text(std::string("{\"v\":") + value + "}")))
            signs += o.starts_with("error: ") ? '-' : '+';
        EXPECT_EQ(signs, taken) << value;
    }
}

TEST(ArgsJson, HoldsByteArraysCompactly) {
    const Json j =
        parse_json_text(R"({"a":[1,2,3],"b":[1,256],"c":[[4,5],[]],"d":[],"e":{"f":[0]}})");
    // A list whose integers all lie in 0..255 is stored as binary; [1,256] stays an ordinary array
    // because 256 does not fit a byte.
    EXPECT_TRUE(j["a"].is_binary());
    EXPECT_TRUE(j["b"].is_array());
    // Even when kept as an array, its content equals what the plain parser produces.
    EXPECT_EQ(j["b"], Json::parse("[1,256]"));
    EXPECT_TRUE(j["c"].is_array());
    // Conversion works per nested list, so "c" is an array holding one binary and one empty array.
    // The empty "d" also stays an array.
    EXPECT_TRUE(j["c"][0].is_binary());
    EXPECT_TRUE(j["c"][1].is_array());
    EXPECT_TRUE(j["d"].is_array());
    EXPECT_TRUE(j["e"]["f"].is_binary());
    const Json nine = parse_json_text("[9]");
    // The binary payload is read as a byte vector, so "[9]" gives exactly {9}.
    EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(nine.get_binary()),
              (std::vector<std::uint8_t>{9}));
}

// Each integer type takes both of its ends and refuses one past either, whether
// the number arrives alone or in a list, through either parser.
TEST(ArgsJson, IntegersTakeBothEndsAndNothingPast) {
    struct Case {
        const char* number;
        // Each character is '+' or '-', in the order given here.
        const char* taken;  // signs for u8 list, u64 list, i32 list, u32
    };
    const Case cases[] = {
        {"-2147483649", "----"},
        {"-2147483648", "--+-"},
        {"-1", "--+-"},
        {"0", "++++"},
        {"255", "++++"},
        {"256", "-+++"},
        {"2147483647", "-+++"},
        {"2147483648", "-+-+"},
        {"4294967295", "-+-+"},
        {"4294967296", "-+--"},
        {"18446744073709551615", "-+--"},
        {"18446744073709551616", "----"},
    };
    // Each row gives a range end or one step past it. For example, "256" gives "-+++", too large
    // for u8 only, and "2147483648" gives "-+-+", one past the i32 maximum.
    for (const auto& c : cases) {
        for (const bool compact : {false, true}) {
            const auto parse = [&](const std::string& text) {
                return compact ? parse_json_text(text) : Json::parse(text);
            };
            // The same number is wrapped once as a one-element list for the list types and once
            // alone for u32.
            const Json list = parse(std::string(R"({"v":[)") + c.number + "]}");
            const Json alone = parse(std::string(R"({"v":)") + c.number + "}");
            const std::string outcomes[] = {
                outcome<std::vector<std::uint8_t>>(list), outcome<std::vector<std::uint64_t>>(list),
                outcome<std::vector<std::int32_t>>(list), outcome<std::uint32_t>(alone)};
            std::string signs;
            for (const std::string& o : outcomes) signs += o.starts_with("error: ") ? '-' : '+';
            EXPECT_EQ(signs, c.taken) << c.number << (compact ? " (compact)" : " (plain)");
            // Whenever i32 takes the number, its text must come back unchanged, e.g. "-2147483648"
            // gives "ok: [-2147483648]".
            if (signs[2] == '+') {
                EXPECT_EQ(outcomes[2], std::string("ok: [") + c.number + "]") << c.number;
            }
        }
    }
}

TEST(ArgsJson, RejectsWhatIsNotJson) {
    // A failed parse here is reported as a discarded value, checked with `is_discarded`.
    for (const char* text : {"", "{", "[1,2", "{\"a\":1}x", "[1,,2]", "\"\xFF\""})
        EXPECT_TRUE(parse_json_text(text).is_discarded()) << text;
}

}  // namespace
}  // namespace tess
