#include "shell/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tess::Json;

constexpr const char* TOKEN = "0f3a9c";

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
    EXPECT_FALSE(invoke->fields.contains("token"));
    EXPECT_FALSE(invoke->fields.contains("args"));

    const auto no_args =
        tess::read_page_message(R"({"type":"invoke","id":"a","command":"open_image",)"
                                R"("token":"0f3a9c"})",
                                TOKEN);
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->id, "a");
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
    EXPECT_FALSE(
        tess::read_page_message(R"({"token":"","type":"invoke","id":1,"command":"x"})", ""));
}

TEST(PageMessage, UnreadableMessagesWithTheTokenGetAnErrorForTheirId) {
    const std::string head = R"({"token":"0f3a9c","type":"invoke","id":)";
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
    for (const auto& c : cases) {
        const auto r = tess::read_page_message(c.text, TOKEN);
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

TEST(PageMessage, OutlineFindsTheTopLevelMembersOfAnyText) {
    const auto o = tess::outline_page_message(
        R"( {"a":{"id":1,"token":"inner"},"s":"}\"]{","id" : 5 ,"token":"t","b":[[[ )");
    EXPECT_TRUE(o.object);
    EXPECT_EQ(o.depth, 4u);
    EXPECT_EQ(o.id.value_or(""), "5");
    EXPECT_EQ(o.token.value_or(""), "\"t\"");

    const auto escaped = tess::outline_page_message(R"({"\u0069d":"x","tok\u0065n":"y"})");
    EXPECT_EQ(escaped.id.value_or(""), "\"x\"");
    EXPECT_EQ(escaped.token.value_or(""), "\"y\"");

    EXPECT_FALSE(tess::outline_page_message("[{\"id\":1}]").object);
    EXPECT_FALSE(tess::outline_page_message(R"({"id":"unterminated)").id);
}

}  // namespace
