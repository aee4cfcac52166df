/*
 * Tests read_page_message(text, token), which either accepts a message or refuses it with a reason
 * and, when one can be read, the message's id. An accepted message holds type, id, command, args
 * and the remaining top-level members in fields. Its "token", "args" and "byteLists" are taken out
 * of fields, and byte lists carried as Base64 or runs are unpacked into args. The helpers nested,
 * request_with and runs_of build the inputs. outline_page_message, tested last, picks out
 * top-level members from any text, even text that is not valid JSON.
 */
#include "shell/page_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base64.hpp"

namespace {

using tess::Json;

// The token that every accepted message must carry; the refused cases differ from it by one
// character, by length or by type.
constexpr const char* TOKEN = "0f3a9c";

// Gives n opening brackets followed by n closing ones; for example, nested(3) is "[[[]]]", which
// is 3 levels of arrays.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(PageMessage, ReadsTheRequestsOfThePage) {
    const auto invoke = tess::read_page_message(
        R"({"token":"0f3a9c","type":"invoke","id":3,"command":"run_conversion","args":{"seed":7,"b":[1,2]}})",
        TOKEN);
    ASSERT_TRUE(invoke) << invoke.error().reason;
    EXPECT_EQ(invoke->type, "invoke");
    EXPECT_EQ(invoke->id, 3);
    EXPECT_EQ(invoke->command, "run_conversion");
    EXPECT_EQ(invoke->args["seed"], 7);
    EXPECT_EQ(tess::decode_value<std::vector<std::uint8_t>>(invoke->args["b"]).value(),
              (std::vector<std::uint8_t>{1, 2}));
    // fields keeps only the members that are not read out elsewhere, so the token never travels on
    // with the request.
    EXPECT_FALSE(invoke->fields.contains("token"));
    EXPECT_FALSE(invoke->fields.contains("args"));

    const auto no_args =
        tess::read_page_message(R"({"type":"invoke","id":"a","command":"open_image",)"
                                R"("token":"0f3a9c"})",
                                TOKEN);
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->id, "a");
    // A missing "args" reads as an empty object, and an id may be a string as well as a number.
    EXPECT_EQ(no_args->args, Json::object());

    const auto save = tess::read_page_message(
        R"({"token":"0f3a9c","type":"dialog.save","id":4,"options":{"defaultPath":"export"}})",
        TOKEN);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->type, "dialog.save");
    EXPECT_EQ(save->fields.at("options").at("defaultPath"), "export");
}

TEST(PageMessage, WithoutTheTokenNothingIsReadNorAnswered) {
    const std::string message =
        R"("type":"invoke","id":1,"command":"save_binaries_to_disk","args":{}})";
    // These cover a missing token, one that differs by one character, one that is too short or too
    // long, a number, an array, a token inside a nested object, a duplicated key whose first value
    // matches, and texts that are not objects. Every one of them gets no id, so nothing is
    // answered.
    const std::string cases[] = {
        "{" + message,
        R"({"token":"0f3a9d",)" + message,
        R"({"token":"0f3a9",)" + message,
        R"({"token":"0f3a9c0",)" + message,
        R"({"token":15,)" + message,
        R"({"token":["0f3a9c"],)" + message,
        R"({"x":{"token":"0f3a9c"},)" + message,
        R"({"token":"0f3a9c","token":"other",)" + message,
        R"(["0f3a9c"])",
        R"("0f3a9c")",
        "",
    };
    for (const std::string& text : cases) {
        const auto r = tess::read_page_message(text, TOKEN);
        ASSERT_FALSE(r) << text;
        EXPECT_FALSE(r.error().id) << text;
    }
    // An empty expected token accepts nothing, even a message whose own token is also empty.
    EXPECT_FALSE(
        tess::read_page_message(R"({"token":"","type":"invoke","id":1,"command":"x"})", ""));
}

TEST(PageMessage, UnreadableMessagesWithTheTokenGetAnErrorForTheirId) {
    const std::string head = R"({"token":"0f3a9c","type":"invoke","id":)";
    // Each case carries the right token, so the error keeps the id, and the page can be answered.
    // The id stays null when it is missing, is an array, or holds a lone surrogate.
    const struct {
        std::string text;
        Json id;  // null: refused unanswered
        const char* reason;
    } cases[] = {
        {head + R"(7,"command":"save_project","args":{"content":"\ud800"}})", 7, "surrogate"},
        {head + R"("r1","command":"x","args":{"a":"\udc00x"}})", "r1", "surrogate"},
        {head + "8,\"command\":\"x\",\"args\":{\"a\":\"\xff\"}}", 8, "UTF-8"},
        {head + R"(9,"command":"x","args":{"a":)" + nested(150000) + "}}", 9, "deeper than 1000"},
        {head + R"(10,"command":"x","args":)" + nested(1000) + "}", 10, "deeper than 1000"},
        {head + R"(11,"command":"x","args":{"a":[1,2})", 11, "parse error"},
        {head + R"(12,"command":"x"} trailing)", 12, "parse error"},
        {head + R"(13,"args":{}})", 13, "no command name"},
        {head + R"(14,"command":5})", 14, "no command name"},
        {R"({"token":"0f3a9c","id":15})", 15, "no type"},
        {R"({"token":"0f3a9c","type":"invoke","command":"x"})", nullptr, "no id"},
        {head + R"([1],"command":"x"})", nullptr, "no id"},
        {head + R"({"a":"\ud800"},"command":"x"})", nullptr, "surrogate"},
    };
    // The depth limit counts the outer object. For nested(1000) as args, the levels are 1 + 1000 =
    // 1001, which is refused; with 150000 levels, the reading still ends with a reason.
    for (const auto& c : cases) {
        const auto r = tess::read_page_message(c.text, TOKEN);
        // substr keeps the 150000-level text out of the failure output.
        ASSERT_FALSE(r) << c.text.substr(0, 200);
        EXPECT_NE(r.error().reason.find(c.reason), std::string::npos) << r.error().reason;
        if (c.id.is_null())
            EXPECT_FALSE(r.error().id) << c.text.substr(0, 200);
        else
            EXPECT_EQ(r.error().id.value_or(Json()), c.id) << c.text.substr(0, 200);
    }
    // At the limit a message is read.
    const auto deepest = tess::read_page_message(
        head + R"(16,"command":"x","args":{"a":)" + nested(998) + "}}", TOKEN);
    ASSERT_TRUE(deepest) << deepest.error().reason;
    EXPECT_EQ(deepest->id, 16);
}

// A request whose argument "m" is `m`, written as it is, and whose other
// members go before it.
std::string request_with(const std::string& m, const std::string& more = "") {
    // Always uses id 21. `more` is placed after args inside the outer object, for example
    // `,"byteLists":{...}`.
    return R"({"token":"0f3a9c","type":"invoke","id":21,"command":"run_conversion",)"
           R"("args":{"seed":7,"m":)" +
           m + "}" + more + "}";
}

// The same bytes as alternating value and count.
std::string runs_of(const std::vector<std::uint8_t>& bytes) {
    // For example, {7,7,0} gives [7,2,0,1] and an empty list gives []. Counts are not capped at
    // 255.
    Json runs = Json::array();
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t end = i + 1;
        while (end < bytes.size() && bytes[end] == bytes[i]) ++end;
        runs.push_back(bytes[i]);
        runs.push_back(end - i);
        i = end;
    }
    return runs.dump();
}

TEST(PageMessage, ByteListsCarriedCompactlyReadAsTheirJsonArrays) {
    // The last empty list is then filled with every byte value from 0 to 255.
    std::vector<std::vector<std::uint8_t>> lists = {
        {},
        {0},
        {255},
        {0, 255},
        {7, 0, 255},
        {1, 2, 3, 4},
        {255, 255, 255, 255, 255},
        {0, 0, 0, 0, 0, 0, 0},
        {},
    };
    for (int b = 0; b < 256; ++b) lists.back().push_back(static_cast<std::uint8_t>(b));
    std::vector<std::uint8_t> noise(1001), mask(5000, 255);
    // Multiplying by a constant and shifting scatters the bytes so that runs are short.
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    // This leaves one run of 3700 zeros between two runs of 255.
    std::fill(mask.begin() + 300, mask.begin() + 4000, 0);  // runs longer than 255
    lists.push_back(noise);
    lists.push_back(mask);
    for (const auto& bytes : lists) {
        const auto plain = tess::read_page_message(request_with(Json(bytes).dump()), TOKEN);
        ASSERT_TRUE(plain);
        // Each list is carried both as a Base64 string and as runs, and both must read the same as
        // the plain JSON array.
        for (const auto& [carriage, form] :
             {std::pair{'"' + tess::base64_encode(bytes) + '"', "base64"},
              std::pair{runs_of(bytes), "runs"}}) {
            const auto carried = tess::read_page_message(
                request_with(carriage, std::string(R"(,"byteLists":{"m":")") + form + "\"}"),
                TOKEN);
            ASSERT_TRUE(carried) << form << " " << Json(bytes).dump();
            EXPECT_EQ(carried->args, plain->args) << form << " " << Json(bytes).dump();
            EXPECT_EQ(tess::decode_value<std::vector<std::uint8_t>>(carried->args["m"]).value(),
                      bytes);
            // Read as any other list type, the same values as the array gives.
            EXPECT_EQ(tess::decode_value<std::vector<std::int32_t>>(carried->args["m"]),
                      tess::decode_value<std::vector<std::int32_t>>(plain->args["m"]));
            EXPECT_FALSE(carried->fields.contains("byteLists"));
        }
    }
    // A carried list reads as a JSON binary value rather than an array, which decode_value
    // accepts.
    const auto written =
        tess::read_page_message(request_with(R"("AP8H")", R"(,"byteLists":{"m":"base64"})"), TOKEN);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->args["m"], Json::binary({0, 255, 7}));
}

TEST(PageMessage, AMalformedByteCarriageIsRefusedForItsId) {
    const char* NOT_BASE64 = "`m` is not a byte list in Base64";
    const char* NOT_RUNS = "`m` is not a byte list in runs";
    // Base64 is refused for a bad length, misplaced padding, a newline, a character outside the
    // standard alphabet or a value that is not a string. Runs are refused for an odd length, a
    // value outside 0..255, or a count that is zero, fractional, negative or a string. Every
    // refusal starts with "malformed request: " and keeps id 21.
    const struct {
        std::string m, forms;
        const char* reason;
    } cases[] = {
        {R"("A")", R"({"m":"base64"})", NOT_BASE64},
        {R"("AP8")", R"({"m":"base64"})", NOT_BASE64},
        {R"("AP8HA")", R"({"m":"base64"})", NOT_BASE64},
        {R"("AP=H")", R"({"m":"base64"})", NOT_BASE64},
        {R"("====")", R"({"m":"base64"})", NOT_BASE64},
        {R"("A===")", R"({"m":"base64"})", NOT_BASE64},
        {R"("AP9=")", R"({"m":"base64"})", NOT_BASE64},  // bits past the last byte
        {R"("AR==")", R"({"m":"base64"})", NOT_BASE64},
        {R"("AP8\n")", R"({"m":"base64"})", NOT_BASE64},
        {R"("AP-_")", R"({"m":"base64"})", NOT_BASE64},
        {"\"AP\xc3\xa9\"", R"({"m":"base64"})", NOT_BASE64},
        {"[0,255]", R"({"m":"base64"})", NOT_BASE64},
        {"5", R"({"m":"base64"})", NOT_BASE64},
        {"[255]", R"({"m":"runs"})", NOT_RUNS},
        {"[255,3,0]", R"({"m":"runs"})", NOT_RUNS},
        {"[256,3]", R"({"m":"runs"})", NOT_RUNS},
        {"[-1,3]", R"({"m":"runs"})", NOT_RUNS},
        {"[255,0]", R"({"m":"runs"})", NOT_RUNS},
        {"[255,1.5]", R"({"m":"runs"})", NOT_RUNS},
        {"[255,-4]", R"({"m":"runs"})", NOT_RUNS},
        {"[0,\"4\"]", R"({"m":"runs"})", NOT_RUNS},
        {R"("AP8H")", R"({"m":"runs"})", NOT_RUNS},
        // Past the most pixels a picture may have: refused before anything is held.
        {"[0,134217728,255,1]", R"({"m":"runs"})", NOT_RUNS},
        {"[0,18446744073709551615,255,18446744073709551615]", R"({"m":"runs"})", NOT_RUNS},
        {R"("AP8H")", R"({"m":"gzip"})", "`m` is carried in an unknown form"},
        {R"("AP8H")", R"({"absent":"base64"})", "no argument `absent` to carry"},
        {R"("AP8H")", R"(["m"])", "not a map of argument names to forms"},
    };
    for (const auto& c : cases) {
        const std::string text = request_with(c.m, R"(,"byteLists":)" + c.forms);
        const auto r = tess::read_page_message(text, TOKEN);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().reason.starts_with("malformed request: ")) << r.error().reason;
        EXPECT_NE(r.error().reason.find(c.reason), std::string::npos) << r.error().reason;
        EXPECT_EQ(r.error().id.value_or(Json()), 21) << text;
    }
    // The longest list of runs that is read.
    const auto longest = tess::read_page_message(
        request_with("[0,134217727,255,1]", R"(,"byteLists":{"m":"runs"})"), TOKEN);
    ASSERT_TRUE(longest) << longest.error().reason;
    // 134217727 + 1 gives exactly 1 << 27 bytes.
    EXPECT_EQ(longest->args["m"].get_binary().size(), std::size_t{1} << 27);
}

TEST(PageMessage, OutlineFindsTheTopLevelMembersOfAnyText) {
    // The text ends inside three unclosed brackets; depth 4 counts them with the outer brace. The
    // brace and brackets inside the string, and the id and token of the inner object, are ignored.
    // Values come back as their raw JSON text, quotes included.
    const auto o = tess::outline_page_message(
        R"( {"a":{"id":1,"token":"inner"},"s":"}\"]{","id" : 5 ,"token":"t","b":[[[ )");
    EXPECT_TRUE(o.object);
    EXPECT_EQ(o.depth, 4u);
    EXPECT_EQ(o.id.value_or(""), "5");
    EXPECT_EQ(o.token.value_or(""), "\"t\"");

    // Keys are compared after their escapes are read.
    const auto escaped = tess::outline_page_message(R"({"\u0069d":"x","tok\u0065n":"y"})");
    EXPECT_EQ(escaped.id.value_or(""), "\"x\"");
    EXPECT_EQ(escaped.token.value_or(""), "\"y\"");

    // A top-level array is not an object, and an unterminated string gives no id.
    EXPECT_FALSE(tess::outline_page_message("[{\"id\":1}]").object);
    EXPECT_FALSE(tess::outline_page_message(R"({"id":"unterminated)").id);
}

}  // namespace
