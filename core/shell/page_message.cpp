/*
 * Reads one message posted by the page in two passes. outline_page_message scans the raw text
 * without building it, and finds its nesting depth and the last top-level "id" and "token" texts.
 * read_page_message uses that outline to check the token and to refuse over-deep text, both before
 * the full parse. After the parse, the parsed fields are the ones used and the token is dropped.
 * An "invoke" message also has its command, args and byte lists taken out.
 */
#include "shell/page_message.hpp"

#include "shell/args_json.hpp"

namespace tess {
namespace {

using Refused = std::unexpected<PageMessageRefusal>;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Index just past the string that opens at `at`, or npos when it never closes.
std::size_t string_end(std::string_view text, std::size_t at) {
    // A backslash skips the next character, so in "a\"b" the escaped quote does not end the
    // string.
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The text of a JSON string literal, or nothing when it is not one.
std::optional<std::string> string_value(std::string_view literal) {
    if (literal.size() < 2 || literal.front() != '"') return std::nullopt;
    // Without a backslash, the characters between the outer quotes are taken as they stand, with
    // no parse.
    if (literal.find('\\') == std::string_view::npos)
        return std::string(literal.substr(1, literal.size() - 2));
    const Json value = Json::parse(literal, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// A number or a text written alone; anything else (a container above all) is no id.
std::optional<Json> scalar_id(std::string_view literal) {
    if (literal.empty()) return std::nullopt;
    const char c = literal.front();
    // Looking at the first character rejects objects, arrays, true, false and null before any
    // parse.
    if (c != '"' && c != '-' && (c < '0' || c > '9')) return std::nullopt;
    Json value = Json::parse(literal, nullptr, false);
    if (!value.is_number() && !value.is_string()) return std::nullopt;
    return value;
}

// nlohmann's reason for refusing a text, without its exception prefix.
struct ReasonOnly : nlohmann::json_sax<Json> {
    std::string reason;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        reason = e.what();
        // Drops a prefix such as "[json.exception.parse_error.101] ", keeping only the message
        // after it.
        if (const auto bracket = reason.find("] "); reason.starts_with("[json.exception."))
            reason.erase(0, bracket + 2);
        return false;
    }
};

std::string parse_failure(std::string_view text) {
    ReasonOnly sax;
    Json::sax_parse(text.begin(), text.end(), &sax);
    return sax.reason.empty() ? std::string("not JSON") : sax.reason;
}

// Lengths are compared first. After that, the loop visits every byte and never returns early on a
// mismatch.
bool same_token(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    unsigned char differ = 0;  // the whole length, whatever matches
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token[i]);
    return differ == 0;
}

}  // namespace

PageMessageOutline outline_page_message(std::string_view text) {
    PageMessageOutline out;
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a BOM too
    while (i < text.size() && is_space(text[i])) ++i;
    // A text that is not an object leaves `object` false and `depth` 0.
    if (i == text.size() || text[i] != '{') return out;
    out.object = true;
    std::size_t depth = 1;
    out.depth = 1;
    bool want_key = true;
    std::string_view key;
    std::size_t value_start = std::string_view::npos;
    // Records the trimmed value of a top-level "id" or "token" member. A later duplicate
    // overwrites an earlier one, so the last member wins.
    const auto close_member = [&](std::size_t end) {
        if (value_start == std::string_view::npos) return;
        const std::string_view value = trimmed(text.substr(value_start, end - value_start));
        if (const auto name = string_value(key)) {
            if (*name == "id") out.id = value;
            if (*name == "token") out.token = value;
        }
        value_start = std::string_view::npos;
    };
    for (++i; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = string_end(text, i);
            if (end == std::string_view::npos) break;
            // Only a top-level key is kept. Every string is skipped whole, so brackets and commas
            // inside strings are not counted.
            if (depth == 1 && want_key) key = text.substr(i, end - i);
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // For {"a":[{}]} the depth rises 1, 2, 3, so `out.depth` ends at 3.
            out.depth = std::max(out.depth, ++depth);
        } else if (c == '}' || c == ']') {
            // The closing brace of the outer object ends the scan, and nothing after it is read.
            if (depth == 1) {
                close_member(i);
                break;
            }
            --depth;
        } else if (depth == 1 && c == ':') {
            want_key = false;
            value_start = i + 1;
        } else if (depth == 1 && c == ',') {
            close_member(i);
            want_key = true;
        }
        ++i;
    }
    return out;
}

std::expected<PageMessage, PageMessageRefusal> read_page_message(std::string_view text,
                                                                 std::string_view token) {
    const PageMessageOutline outline = outline_page_message(text);
    const auto given = outline.token ? string_value(*outline.token) : std::nullopt;
    // The token is checked first, so a message without it is refused with no id and therefore goes
    // unanswered.
    if (token.empty() || !given || !same_token(*given, token))
        return Refused({"a message without this window's token", std::nullopt});
    const std::optional<Json> id = outline.id ? scalar_id(*outline.id) : std::nullopt;
    // The depth is checked before parsing, so over-deep text is never built. The refusal still
    // carries the outline's id when one was found.
    if (outline.depth > PAGE_MESSAGE_MAX_DEPTH)
        return Refused({"malformed message: nested deeper than " +
                            std::to_string(PAGE_MESSAGE_MAX_DEPTH) + " levels",
                        id});
    Json fields = parse_json_text(text);
    if (fields.is_discarded()) return Refused({"malformed message: " + parse_failure(text), id});
    // The outline and the parse read the same members; the parse is the one used.
    fields.erase("token");
    const auto type = fields.find("type");
    const auto parsed_id = fields.find("id");
    // The parsed id decides, not the outline's. When it is missing or is neither a number nor a
    // text, the refusal carries no id.
    if (parsed_id == fields.end() || !(parsed_id->is_number() || parsed_id->is_string()))
        return Refused({"malformed message: no id", std::nullopt});
    PageMessage message;
    message.id = *parsed_id;
    if (type == fields.end() || !type->is_string())
        return Refused({"malformed message: no type", message.id});
    message.type = type->get<std::string>();
    if (message.type == "invoke") {
        const auto command = fields.find("command");
        if (command == fields.end() || !command->is_string())
            return Refused({"malformed request: no command name", message.id});
        message.command = command->get<std::string>();
        const auto args = fields.find("args");
        // A request without "args" gets an empty object, and the args are removed from `fields`.
        message.args = args == fields.end() ? Json::object() : std::move(*args);
        fields.erase("args");
        // The compact byte lists are put back into the args and then removed from `fields`. A
        // failure refuses the request but keeps its id.
        if (const auto carried = fields.find("byteLists"); carried != fields.end()) {
            if (auto error = restore_byte_lists(message.args, *carried))
                return Refused({"malformed request: " + *error, message.id});
            fields.erase(carried);
        }
    }
    message.fields = std::move(fields);
    return message;
}

}  // namespace tess
