// What the page posts on the shell's channel. An odd first byte puts the rest after
// a good token, so that the reading beyond the token is reached too. Invariants:
// the outline agrees with the parse on the top-level id and token, a read message
// holds the token, and a refusal answers only a sender that holds it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/page_message.hpp"

namespace {

using tess::Json;

constexpr std::string_view TOKEN = "k9";

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

Json member_text(const std::optional<std::string_view>& text) {
    return text ? Json::parse(*text, nullptr, false) : Json(Json::value_t::discarded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) text = "{\"token\":\"" + std::string(TOKEN) + "\"," + text;

    const tess::PageMessageOutline outline = tess::outline_page_message(text);
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_object()) {
        require(outline.object, "an object is outlined as one");
        for (const char* key : {"id", "token"}) {
            const auto& found = std::string_view(key) == "id" ? outline.id : outline.token;
            const auto member = parsed.find(key);
            require((member != parsed.end()) == found.has_value(), "the outline finds the member");
            if (member != parsed.end())
                require(member_text(found) == *member, "the outline reads the member's text");
        }
    }

    const auto read = tess::read_page_message(text, TOKEN);
    const bool has_token =
        parsed.is_object() && parsed.contains("token") && parsed["token"] == std::string(TOKEN);
    const bool has_id = parsed.is_object() && parsed.contains("id") &&
                        (parsed["id"].is_number() || parsed["id"].is_string());
    if (read) {
        require(has_token && has_id, "a read message holds the token and an id");
        require(read->id == parsed["id"], "the id is the message's");
        require(Json(read->type) == parsed["type"], "the type is the message's");
        require(!read->fields.contains("token"), "the token stays in the shell");
        require(read->type != "invoke" || parsed["command"] == Json(read->command),
                "the command is the message's");
    } else {
        require(!read.error().reason.empty(), "a refusal says why");
        if (read.error().id) {
            require(outline.token && member_text(outline.token) == std::string(TOKEN),
                    "only a sender with the token is answered");
            require(read.error().id->is_number() || read.error().id->is_string(),
                    "an answered id is a number or a text");
        }
        if (has_token && has_id && outline.depth <= tess::PAGE_MESSAGE_MAX_DEPTH)
            require(read.error().id == parsed["id"], "a readable id with the token is answered");
    }
    return 0;
}
