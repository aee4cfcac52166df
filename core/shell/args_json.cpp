#include "shell/args_json.hpp"

#include <cstdint>
#include <vector>

#include "engine/base64.hpp"
#include "engine/decode_budget.hpp"

namespace tess {
namespace {

// A DOM builder for nlohmann's SAX parser that keeps the bytes of an array
// aside while every element so far is a byte, and turns them into numbers the
// moment another kind of element arrives.
class CompactBuilder {
  public:
    explicit CompactBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (!open_.empty() && open_.back().bytes_only && v <= 255) {
            open_.back().bytes.push_back(static_cast<std::uint8_t>(v));
            return true;
        }
        return put(Json(v));
    }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object(), false); }
    bool key(Json::string_t& k) {
        member_ = &(*open_.back().node)[k];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array(), true); }
    bool end_array() {
        Open& top = open_.back();
        if (top.bytes_only && !top.bytes.empty()) *top.node = Json::binary(std::move(top.bytes));
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    struct Open {
        Json* node;
        bool bytes_only;  // arrays: every element so far was a byte, kept in `bytes`
        std::vector<std::uint8_t> bytes;
    };

    // Where the next value goes: the root, the open array's end or the member
    // named by the last key. A pointer into an array stays valid while it is the
    // innermost open container, since its parent takes no element meanwhile.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Open& top = open_.back();
        if (!top.node->is_array()) {
            *member_ = std::move(value);
            return member_;
        }
        if (top.bytes_only) {
            top.bytes_only = false;
            auto& elements = top.node->get_ref<Json::array_t&>();
            elements.reserve(top.bytes.size() + 1);
            for (const std::uint8_t b : top.bytes) elements.emplace_back(b);
            top.bytes.clear();
        }
        top.node->get_ref<Json::array_t&>().push_back(std::move(value));
        return &top.node->back();
    }
    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(Json&& container, bool is_array) {
        Json* node = place(std::move(container));
        open_.push_back({node, is_array, {}});
        return true;
    }

    Json& root_;
    std::vector<Open> open_;
    Json* member_ = nullptr;
};

// A list written as alternating byte value and count (at least 1), expanded; no
// list of runs grows past the most pixels a picture may have, which no mask needs.
std::optional<std::vector<std::uint8_t>> expand_runs(const Json& runs) {
    std::vector<std::uint64_t> numbers;
    if (runs.is_binary()) {
        numbers.assign(runs.get_binary().begin(), runs.get_binary().end());
    } else if (runs.is_array()) {
        numbers.reserve(runs.size());
        for (const Json& n : runs) {
            if (!n.is_number_unsigned()) return std::nullopt;
            numbers.push_back(n.get<std::uint64_t>());
        }
    } else {
        return std::nullopt;
    }
    if (numbers.size() % 2 != 0) return std::nullopt;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
        if (numbers[i] > 255 || numbers[i + 1] == 0) return std::nullopt;
        if (numbers[i + 1] > MAX_DECODED_PIXELS - total) return std::nullopt;
        total += numbers[i + 1];
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (std::size_t i = 0; i < numbers.size(); i += 2)
        out.insert(out.end(), numbers[i + 1], static_cast<std::uint8_t>(numbers[i]));
    return out;
}

}  // namespace

Json parse_json_text(std::string_view text) {
    Json root;
    CompactBuilder builder(root);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
    return root;
}

std::optional<std::string> restore_byte_lists(Json& args, const Json& forms) {
    if (!forms.is_object() || !args.is_object())
        return "the carried byte lists are not a map of argument names to forms";
    for (const auto& [key, form] : forms.items()) {
        const auto member = args.find(key);
        if (member == args.end()) return "no argument `" + key + "` to carry";
        std::optional<std::vector<std::uint8_t>> bytes;
        if (form == "base64") {
            if (member->is_string()) bytes = base64_decode(member->get_ref<const std::string&>());
            if (!bytes) return "`" + key + "` is not a byte list in Base64";
        } else if (form == "runs") {
            bytes = expand_runs(*member);
            if (!bytes) return "`" + key + "` is not a byte list in runs";
        } else {
            return "`" + key + "` is carried in an unknown form";
        }
        // As parse_json_text holds the array of those bytes.
        *member = bytes->empty() ? Json::array() : Json::binary(std::move(*bytes));
    }
    return std::nullopt;
}

}  // namespace tess
