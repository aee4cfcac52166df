// The command table through dispatch_command, JSON in and out: names, strict
// argument types, the first bad argument named, key order and progress events.
#include "shell/commands.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/conversion_request.hpp"
#include "../common/temp_dir.hpp"

namespace tess {
namespace {

// Holds what one dispatch produced: whether the name was known, how many times the reply callback
// ran, the last outcome and every emitted event.
struct Call {
    bool handled = false;
    int replies = 0;
    CommandOutcome outcome;
    std::vector<std::string> events;  // "name payload"
};

Call call(std::string_view name, const Json& args) {
    Call c;
    // A fresh AppHandle for each call keeps events and callbacks from earlier calls out of this
    // one.
    AppHandle app;
    app.emit = [&](std::string_view event, const std::string& payload) {
        c.events.push_back(std::string(event) + " " + payload);
    };
    // `spawn` runs the task inline, so the reply and all events are already in `c` when
    // `dispatch_command` returns.
    app.spawn = [](std::function<void()> task) { task(); };
    // The return value says whether the name matched a command, separate from whether the command
    // succeeded.
    c.handled = dispatch_command(app, name, args, [&](CommandOutcome out) {
        ++c.replies;
        c.outcome = std::move(out);
    });
    return c;
}

// A small opaque test picture written as PNG.
std::string write_png(const std::filesystem::path& path, int w, int h) {
    // `VIPS_INIT` returns nonzero on failure, and it must succeed before any other vips call
    // below.
    if (VIPS_INIT("commands_test")) throw std::runtime_error("vips");
    // The buffer is RGBA with 4 bytes per pixel, row by row. The width is widened to size_t before
    // multiplying.
    std::vector<unsigned char> px(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
            // Red rises across x, green down y, and blue comes from x^y, with alpha fixed at 255.
            // For example, at x=20 and w=40, red is 20*255/40 = 127.
            p[0] = static_cast<unsigned char>(x * 255 / w);
            p[1] = static_cast<unsigned char>(y * 255 / h);
            p[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
            p[3] = 255;
        }
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 4, VIPS_FORMAT_UCHAR);
    if (!img || vips_pngsave(img, path.c_str(), nullptr)) throw std::runtime_error("pngsave");
    // Drops this function's reference once the PNG has been saved.
    g_object_unref(img);
    return path.string();
}

Json conversion_args(const std::string& path) {
    // The shared helper builds the base request for the picture with 32 and 16. A fixed palette
    // count, ratio flag and seed are then added on top.
    Json args = testing_support::conversion_request(path, 32, 16);
    args["paletteCount"] = 4;
    args["keepRatio"] = true;
    args["seed"] = 7;
    return args;
}

class Commands : public testing::Test {
  protected:
    // Each test writes a 40x24 picture into its own temporary folder.
    void SetUp() override { picture_ = write_png(dir_ / "picture.png", 40, 24); }
    const testing_support::TempDir temp_;
    // `temp_` is declared before `dir_`, and members are initialised in declaration order, so
    // `temp_.path` already exists when `dir_` copies it.
    const std::filesystem::path dir_ = temp_.path;
    std::string picture_;
};

TEST_F(Commands, UnknownNamesAreDeclinedWithoutReply) {
    // Case changes, a trailing blank and the empty name all fail, so names must match exactly.
    for (const char* name : {"Run_conversion", "RUN_CONVERSION", "run_conversion ", "", "nope"}) {
        const Call c = call(name, conversion_args(picture_));
        EXPECT_FALSE(c.handled) << name;
        EXPECT_EQ(c.replies, 0) << name;
        EXPECT_TRUE(c.events.empty()) << name;
    }
    EXPECT_NE(unknown_command_text("Nope").find("Nope"), std::string::npos);
}

TEST_F(Commands, BadArgumentsAreNamedWithTheCommand) {
    struct Case {
        const char* key;
        // `null` with `remove` false sets the key to JSON null, which is a different case from a
        // missing key.
        Json value;  // null member removed when `remove`
        bool remove;
    };
    // Each value sits just outside what its key takes: 256 and -1 lie outside a byte, 3.0 is a
    // float even though it is whole, 4294967296 is one past u32, and 2147483648 is one past i32.
    const Case cases[] = {
        {"inputPath", nullptr, false},
        {"inputPath", 5, false},
        {"paletteCount", 256, false},
        {"paletteCount", -1, false},
        {"paletteCount", 3.0, false},
        {"paletteCount", "4", false},
        {"keepRatio", 1, false},
        {"keepRatio", "true", false},
        {"curveLut", Json::array({0, 256}), false},
        {"curveLut", Json::array({-1}), false},
        {"curveLut", "abc", false},
        {"targetWidth", 4294967296ll, false},
        {"targetHeight", 1e3, false},
        {"ditherMask", Json::array({1.5}), false},
        {"paletteGroupConstraints", Json::array({2147483648ll}), false},
        {"seed", -1, false},
        {"seed", 1.5, false},
        {"seed", nullptr, true},
        {"useDitherMask", nullptr, false},
    };
    for (const auto& c : cases) {
        Json args = conversion_args(picture_);
        if (c.remove)
            args.erase(c.key);
        else
            args[c.key] = c.value;
        const Call r = call("run_conversion", args);
        ASSERT_TRUE(r.handled);
        ASSERT_EQ(r.replies, 1);
        // An empty event list shows the rejection came from argument decoding, before any work
        // started.
        EXPECT_FALSE(r.outcome.ok) << c.key << " " << c.value.dump();
        EXPECT_NE(r.outcome.text.find(std::string("`") + c.key + "`"), std::string::npos)
            << r.outcome.text;
        EXPECT_NE(r.outcome.text.find("run_conversion"), std::string::npos) << r.outcome.text;
        EXPECT_TRUE(r.events.empty()) << "the command must not run";
    }
}

TEST_F(Commands, OnlyTheFirstBadArgumentIsNamed) {
    Json args = conversion_args(picture_);
    // Both `inputPath` and `seed` are missing, and the text must name `inputPath`.
    args.erase("inputPath");
    args.erase("seed");
    EXPECT_NE(call("run_conversion", args).outcome.text.find("`inputPath`"), std::string::npos);
    // Arguments that are not an object: every key is missing.
    for (const Json& not_object : {Json(), Json::array({1}), Json("x")}) {
        const Call c = call("run_conversion", not_object);
        EXPECT_NE(c.outcome.text.find("`inputPath`"), std::string::npos) << c.outcome.text;
    }
}

TEST_F(Commands, BoundaryValuesDecodeAndRun) {
    struct Case {
        const char* key;
        Json value;
    };
    const Case cases[] = {
        {"paletteCount", 0}, {"paletteCount", 255}, {"seed", 0}, {"seed", 18446744073709551615ull},
        {"targetWidth", 0},  // decodes; the engine then fails at the PNG step
    };
    for (const auto& c : cases) {
        Json args = conversion_args(picture_);
        args[c.key] = c.value;
        // An unknown extra key is ignored rather than rejected.
        args["unknownExtra"] = "ignored";
        const Call r = call("run_conversion", args);
        ASSERT_EQ(r.replies, 1);
        EXPECT_FALSE(r.events.empty()) << c.key << ": the command ran";
        // `rfind(..., 0)` tests only for a prefix. Even where the engine fails later, as with
        // width 0, the text must not start with "invalid args".
        EXPECT_EQ(r.outcome.text.rfind("invalid args", 0), std::string::npos) << r.outcome.text;
    }
}

TEST_F(Commands, ConversionReplyAndEventsOnTheWire) {
    const Call c = call("run_conversion", conversion_args(picture_));
    ASSERT_TRUE(c.outcome.ok) << c.outcome.text;
    // There are eight progress events in fixed order, with percent rising from 5 to 100. The last
    // one shows non-ASCII text sent as raw UTF-8 bytes in the payload.
    const std::vector<std::string> expected_events = {
        R"(conversion-progress {"percent":5,"stage":"Chargement de l'image..."})",
        R"(conversion-progress {"percent":15,"stage":"Redimensionnement..."})",
        R"(conversion-progress {"percent":25,"stage":"Application de la courbe..."})",
        R"(conversion-progress {"percent":35,"stage":"Quantification RGB333..."})",
        R"(conversion-progress {"percent":50,"stage":"Construction des palettes..."})",
        R"(conversion-progress {"percent":70,"stage":"Application des palettes..."})",
        R"(conversion-progress {"percent":90,"stage":"Encodage PNG..."})",
        "conversion-progress {\"percent\":100,\"stage\":\"Termin\xC3\xA9!\"}",
    };
    EXPECT_EQ(c.events, expected_events);

    // `ordered_json` keeps members in their textual order, so `keys` records the order as sent on
    // the wire.
    const auto reply = nlohmann::ordered_json::parse(c.outcome.text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"preview_base64", "palettes", "tile_palette_map",
                                              "empty_tiles", "tile_count", "unique_tile_count",
                                              "tile_to_unique"}));
    // This request yields eight tiles, sixteen palettes and one unique-tile index per tile.
    EXPECT_EQ(reply.at("tile_count"), 8);
    EXPECT_EQ(reply.at("palettes").size(), 16u);
    EXPECT_EQ(reply.at("tile_to_unique").size(), 8u);
    // Compact: no blank between tokens outside texts.
    EXPECT_EQ(c.outcome.text.find(": "), std::string::npos);
    EXPECT_EQ(c.outcome.text.find(", "), std::string::npos);
}

TEST_F(Commands, FailuresCarryTheEngineTextAndTheNextCallWorks) {
    Json args = conversion_args((dir_ / "missing.png").string());
    const Call missing = call("run_conversion", args);
    ASSERT_EQ(missing.replies, 1);
    EXPECT_FALSE(missing.outcome.ok);
    EXPECT_FALSE(missing.outcome.text.empty());
    // Exactly one progress event is sent before the missing file stops the run.
    EXPECT_EQ(missing.events.size(), 1u);
    // A failed run must leave nothing behind that breaks the next call.
    EXPECT_TRUE(call("run_conversion", conversion_args(picture_)).outcome.ok);
}

}  // namespace
}  // namespace tess
