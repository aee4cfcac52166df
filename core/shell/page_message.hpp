// Reading what the page posts on the shell's message channel: the JSON text of one
// object {"token", "type", "id", ...}. The token is the window's secret, held only
// by the transport script of its own top-level document; a message without it
// comes from elsewhere (a frame, a foreign page) and is refused unanswered, so that
// nobody can settle the page's own requests either. A message that carries the
// token and an id is always answered, with an error when it cannot be read.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_args.hpp"

namespace tess {

// Deeper messages are refused before they are built: no request of the page comes
// near it, and the commands may copy or print their arguments recursively.
inline constexpr std::size_t PAGE_MESSAGE_MAX_DEPTH = 1000;

struct PageMessage {
    std::string type;  // "invoke", "dialog.save", ...
    Json id;           // a number or a text
    Json fields;       // the message object, token removed
    // "invoke" only: the command's name and its arguments (taken out of `fields`),
    // the byte lists that the transport carried compactly ("byteLists") restored.
    std::string command;
    Json args;
};

struct PageMessageRefusal {
    std::string reason;
    std::optional<Json> id;  // the id to answer, for a message that holds the token
};

// `token` is the window's; an empty token admits nothing.
std::expected<PageMessage, PageMessageRefusal> read_page_message(std::string_view text,
                                                                 std::string_view token);

// What a quick pass over a text finds without building it: its nesting depth and,
// when it is an object, the raw JSON text of its last top-level "id" and "token"
// members. It reads texts that do not parse too.
struct PageMessageOutline {
    bool object = false;
    std::size_t depth = 0;
    std::optional<std::string_view> id, token;
};
PageMessageOutline outline_page_message(std::string_view text);

}  // namespace tess
