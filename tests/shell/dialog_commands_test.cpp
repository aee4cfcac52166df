// The dialog commands through dispatch_command, with the user's answer given at the
// file-dialog seam; files go to a fresh temporary folder.
#include "shell/dialog_commands.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../common/child_process.hpp"
#include "../common/temp_dir.hpp"
#include "engine/utf8_text.hpp"
#include "shell/commands.hpp"

namespace fs = std::filesystem;
using tess::FileDialogAnswer;
using tess::FileDialogRequest;
using tess::Json;

namespace {

// `answered` tells whether the reply callback ran at all, because an empty outcome alone cannot
// show that.
struct Reply {
    bool answered = false;
    tess::CommandOutcome outcome;
};

// Answers every dialog with `answer`, remembers the requests, and runs tasks only
// when told to, so that the test sees dispatch return before the reply.
struct ScriptedShell {
    // This answer is returned to every dialog request until the test changes it.
    FileDialogAnswer answer;
    std::vector<FileDialogRequest> requests;
    std::vector<std::function<void()>> tasks;
    tess::AppHandle app;

    ScriptedShell() {
        // Tasks are only queued here, so `call` can check that dispatch returned before anything
        // ran.
        app.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
        app.file_dialog = [this](const FileDialogRequest& request) {
            // Each request is recorded so tests can check its kind, filters and suggested name.
            requests.push_back(request);
            return answer;
        };
    }

    Reply call(std::string_view command, const Json& args) {
        Reply reply;
        const bool handled =
            tess::dispatch_command(app, command, args, [&](tess::CommandOutcome out) {
                reply.answered = true;
                reply.outcome = std::move(out);
            });
        EXPECT_TRUE(handled) << command;
        EXPECT_FALSE(reply.answered) << command << " replied before its task ran";
        // Each dialog command is expected to hand exactly one task to `spawn`.
        EXPECT_EQ(tasks.size(), 1u);
        // Queued tasks run on the test thread, and running them is what produces the reply.
        for (auto& task : tasks) task();
        tasks.clear();
        EXPECT_TRUE(reply.answered);
        return reply;
    }
};

FileDialogAnswer chosen(const fs::path& path) {
    return {FileDialogAnswer::Kind::path, path.string()};
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps the bytes exact, with no newline translation, which the round-trip test
    // depends on.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& path, std::string_view bytes) {
    // The temporary stream is destroyed at the end of the statement, so the file is closed and
    // complete before the next line reads it.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class DialogCommands : public ::testing::Test {
  protected:
    const tess::testing_support::TempDir temp;
    // `temp` is declared before `dir`, so its path exists when `dir` is initialised.
    const fs::path dir = temp.path;
    ScriptedShell shell;
};

TEST(SuggestedProjectName, TakesTheLastComponentFromTheTextAlone) {
    const struct {
        std::optional<std::string> default_path;
        const char* expected;
    } cases[] = {
        {std::nullopt, "project.tsq"},
        {"", "project.tsq"},
        {"/", "project.tsq"},
        {"//", "project.tsq"},
        {"..", "project.tsq"},
        {"a/..", "project.tsq"},
        {".", "project.tsq"},
        {"a/b/", "b"},
        {"a/b/.", "b"},
        {"a/b/./", "b"},
        {"dir/x.tsq", "x.tsq"},
        {"/home/u/My Project.v2.tsq", "My Project.v2.tsq"},
        {"x.tsq", "x.tsq"},
        {"a/...", "..."},
        {"/no/such/folder/", "folder"},
    };
    // Only the text is examined: "/no/such/folder/" gives "folder" even though no such folder
    // exists. Trailing slashes and "." parts are dropped ("a/b/./" gives "b"). Empty, root, "."
    // and ".." fall back to "project.tsq", while "..." is an ordinary name.
    for (const auto& c : cases)
        EXPECT_EQ(tess::suggested_project_name(c.default_path), c.expected)
            << c.default_path.value_or("(none)");
}

TEST(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain/caf\xC3\xA9.tsq", "plain/caf\xC3\xA9.tsq"},
        {"caf\xE9.tsq", "caf\xEF\xBF\xBD.tsq"},                    // Latin-1
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated, one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tess::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        // `is_valid_utf8` must agree with `utf8_lossy`: a text counts as valid exactly when the
        // lossy pass leaves it unchanged.
        EXPECT_EQ(tess::is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST_F(DialogCommands, EachDialogOffersItsOneFilter) {
    // With the answer set to cancelled, no file is touched, so only the recorded requests are
    // checked.
    shell.answer = {FileDialogAnswer::Kind::cancelled, {}};
    shell.call("open_image", Json::object());
    shell.call("save_project", {{"content", "{}"}, {"defaultPath", "/elsewhere/old.tsq"}});
    shell.call("load_project", Json::object());
    ASSERT_EQ(shell.requests.size(), 3u);

    EXPECT_EQ(shell.requests[0].kind, FileDialogRequest::Kind::open);
    ASSERT_EQ(shell.requests[0].filters.size(), 1u);
    EXPECT_EQ(shell.requests[0].filters[0].name, "Images");
    EXPECT_EQ(shell.requests[0].filters[0].extensions,
              (std::vector<std::string>{"png", "jpg", "jpeg", "webp", "gif", "bmp"}));

    EXPECT_EQ(shell.requests[1].kind, FileDialogRequest::Kind::save);
    ASSERT_EQ(shell.requests[1].filters.size(), 1u);
    EXPECT_EQ(shell.requests[1].filters[0].name, "Tessaline Project");
    EXPECT_EQ(shell.requests[1].filters[0].extensions, std::vector<std::string>{"tsq"});
    // The suggested name is the last component of `defaultPath`, here "old.tsq".
    EXPECT_EQ(shell.requests[1].suggested_name, "old.tsq");

    // Loading a project uses an open dialog with the same project filter as saving.
    EXPECT_EQ(shell.requests[2].kind, FileDialogRequest::Kind::open);
    EXPECT_EQ(shell.requests[2].filters[0].name, "Tessaline Project");
}

TEST_F(DialogCommands, AbsentAndNullDefaultPathSuggestTheDefaultName) {
    shell.answer = {FileDialogAnswer::Kind::cancelled, {}};
    shell.call("save_project", {{"content", ""}});
    // A missing `defaultPath` and a null one give the same default name.
    shell.call("save_project", {{"content", ""}, {"defaultPath", nullptr}});
    ASSERT_EQ(shell.requests.size(), 2u);
    EXPECT_EQ(shell.requests[0].suggested_name, "project.tsq");
    EXPECT_EQ(shell.requests[1].suggested_name, "project.tsq");
}

TEST_F(DialogCommands, CancelRepliesNullAndTouchesNoFile) {
    shell.answer = {FileDialogAnswer::Kind::cancelled, {}};
    for (const char* command : {"open_image", "save_project", "load_project"}) {
        // Every command gets "content", and keys a command does not use are ignored.
        const Reply r = shell.call(command, {{"content", "x"}});
        EXPECT_TRUE(r.outcome.ok) << command;
        // Cancelling is a success whose reply is the JSON text null, not an error.
        EXPECT_EQ(r.outcome.text, "null") << command;
    }
    // No command created any file in the folder.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DialogCommands, OpenImageRepliesThePathWithoutOpeningIt) {
    shell.answer = chosen(dir / "not really.png");  // does not exist
    const Reply r = shell.call("open_image", Json::object());
    ASSERT_TRUE(r.outcome.ok);
    // The reply is the chosen path as a JSON string. The file is never checked, so a missing path
    // still succeeds.
    EXPECT_EQ(Json::parse(r.outcome.text), (dir / "not really.png").string());
}

TEST_F(DialogCommands, ProjectTextRoundTripsByteForByte) {
    // The texts cover an empty file, non-ASCII characters, and a BOM with CRLF and an escaped NUL.
    // Each must be written and read back untouched, never parsed or normalised.
    const std::string texts[] = {
        "",
        "{\"version\":1,\"name\":\"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA8\"}",  // no final
                                                                                         // newline
        "\xEF\xBB\xBF{\r\n\t\"a\": \"\\u0000\"\r\n}\n\n",  // BOM, CRLF, trailing lines
    };
    for (const std::string& text : texts) {
        const fs::path target = dir / "p.tsq";
        shell.answer = chosen(target);
        const Reply saved =
            shell.call("save_project", {{"content", text}, {"defaultPath", nullptr}});
        ASSERT_TRUE(saved.outcome.ok) << saved.outcome.text;
        EXPECT_EQ(Json::parse(saved.outcome.text), target.string());
        EXPECT_EQ(file_bytes(target), text);

        // The scripted answer still points at the same target, so loading reads back what was just
        // saved. The reply is [path, text].
        const Reply loaded = shell.call("load_project", Json::object());
        ASSERT_TRUE(loaded.outcome.ok) << loaded.outcome.text;
        EXPECT_EQ(Json::parse(loaded.outcome.text), Json::array({target.string(), text}));
    }
}

TEST_F(DialogCommands, SaveOverwritesALongerFileWhole) {
    const fs::path target = dir / "p.tsq";
    // A 1000-byte file is already there, and saving 5 bytes must leave exactly those 5 with no old
    // tail.
    put_file(target, std::string(1000, 'z'));
    shell.answer = chosen(target);
    ASSERT_TRUE(shell.call("save_project", {{"content", "short"}}).outcome.ok);
    EXPECT_EQ(file_bytes(target), "short");
}

TEST_F(DialogCommands, LoadRefusesAFileThatIsNotUtf8) {
    put_file(dir / "latin1.tsq", "{\"name\":\"caf\xE9\"}");
    shell.answer = chosen(dir / "latin1.tsq");
    const Reply r = shell.call("load_project", Json::object());
    EXPECT_FALSE(r.outcome.ok);
    // A file that is not UTF-8 is refused with a fixed text instead of being passed on with
    // replacement characters.
    EXPECT_EQ(r.outcome.text, "Failed to read project file: stream did not contain valid UTF-8");
}

TEST_F(DialogCommands, FileSystemFailuresCarryTheSystemsTextAndNumber) {
    ::alarm(20);  // an open that waits on the FIFO fails the test instead of hanging it
    fs::create_directories(dir / "folder.tsq");
    // These entries cover a FIFO, a link to an endless device and a sparse oversized file, each
    // needing a refusal before any reading.
    ASSERT_EQ(::mkfifo((dir / "fifo.tsq").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir / "zero.tsq");
    // Sparse: a quarter of a gigabyte and one byte that takes no room on disk.
    std::ofstream(dir / "huge.tsq").close();
    // (256u << 20) + 1 is 268435457 bytes, one byte over the 268435456 limit quoted in the
    // expected text.
    fs::resize_file(dir / "huge.tsq", (256u << 20) + 1);
    // "PATH" and what is wrong with it.
    const auto quoted = [&](const char* name, const char* what) {
        std::string text = "\"";
        text += (dir / name).string();
        text += "\" ";
        return text + what;
    };
    const auto not_regular = [&](const char* name) {
        return quoted(name, "is not a regular file");
    };
    const struct {
        const char* command;
        fs::path path;
        std::string expected;
    } cases[] = {
        {"save_project", dir / "missing" / "p.tsq",
         "Failed to write project file: No such file or directory (os error 2)"},
        {"save_project", dir / "folder.tsq",
         "Failed to write project file: Is a directory (os error 21)"},
        {"load_project", dir / "missing.tsq",
         "Failed to read project file: No such file or directory (os error 2)"},
        {"load_project", dir / "folder.tsq",
         "Failed to read project file: Is a directory (os error 21)"},
        {"load_project", dir / "fifo.tsq",
         "Failed to read project file: " + not_regular("fifo.tsq")},
        {"save_project", dir / "fifo.tsq",
         "Failed to write project file: " + not_regular("fifo.tsq")},
        {"load_project", dir / "zero.tsq",
         "Failed to read project file: " + not_regular("zero.tsq")},
        {"save_project", dir / "zero.tsq",
         "Failed to write project file: " + not_regular("zero.tsq")},
        {"load_project", dir / "huge.tsq",
         "Failed to read project file: " +
             quoted("huge.tsq", "is too large (268435457 bytes, at most 268435456)")},
    };
    // Each case points the dialog at its path. "content" is given to both commands, and load
    // ignores it.
    for (const auto& c : cases) {
        shell.answer = chosen(c.path);
        const Reply r = shell.call(c.command, {{"content", "{}"}});
        EXPECT_FALSE(r.outcome.ok) << c.path;
        EXPECT_EQ(r.outcome.text, c.expected);
    }
    ::alarm(0);
    // The FIFO is still a FIFO and the sparse file keeps its size, so neither save nor load
    // replaced or changed them.
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.tsq"));
    EXPECT_EQ(fs::file_size(dir / "huge.tsq"), (256u << 20) + 1);
}

TEST_F(DialogCommands, DefaultPathWithANulIsRefusedBeforeTheDialog) {
    using namespace std::string_literals;
    const Reply r =
        shell.call("save_project", {{"content", "{}"}, {"defaultPath", "/tmp/a.tsq\0.png"s}});
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.outcome.text, "Invalid path: it contains a NUL character");
    // The refusal comes before any dialog opens, so no request was recorded.
    EXPECT_TRUE(shell.requests.empty());
}

using tess::testing_support::as_ordinary_user;

TEST_F(DialogCommands, ReadOnlyFolderRefusesTheWrite) {
    fs::create_directories(dir / "ro");
    fs::create_directories(dir / "rw");
    put_file(dir / "ro" / "old.tsq", "old");
    // The writable folder shows that the refusal comes from the read-only one. A
    // writable file in that one is written in place, as the folder takes no new
    // name.
    const std::string names[] = {"rw/p.tsq", "ro/p.tsq", "ro/old.tsq"};
    const std::string replies =
        as_ordinary_user({dir, dir / "ro", dir / "ro" / "old.tsq", dir / "rw"}, [&] {
            // Read and search permission only: files already in "ro" can be opened, but no new
            // name can be added there.
            fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
            std::string out;
            for (const std::string& name : names) {
                shell.answer = chosen(dir / name);
                out += shell.call("save_project", {{"content", "{}"}}).outcome.text + "\n";
            }
            // Full owner permissions are restored before the lambda returns.
            fs::permissions(dir / "ro", fs::perms::owner_all);
            return out;
        });
    // Expected results in order: the write to "rw" succeeds, the new name in "ro" is refused with
    // os error 13, and the existing file in "ro" is written in place.
    EXPECT_EQ(replies, Json((dir / names[0]).string()).dump() + "\n" +
                           "Failed to write project file: Permission denied (os error 13)\n" +
                           Json((dir / names[2]).string()).dump() + "\n");
    EXPECT_FALSE(fs::exists(dir / "ro" / "p.tsq"));
    // The existing file now holds the new content "{}".
    EXPECT_EQ(file_bytes(dir / "ro" / "old.tsq"), "{}");
}

// A link the user picked is theirs: the save goes to the file it leads to, which
// is replaced in its own folder, and the link stays.
TEST_F(DialogCommands, SavingThroughALinkWritesTheFileItLeadsTo) {
    fs::create_directories(dir / "projects");
    put_file(dir / "projects" / "real.tsq", "old");
    fs::permissions(dir / "projects" / "real.tsq", fs::perms(0600));
    // The relative link target is resolved from the link's own folder, giving "projects/real.tsq".
    fs::create_symlink("projects/real.tsq", dir / "p.tsq");
    // This link leads to a file that does not exist yet, so the save must create "made.tsq".
    fs::create_symlink(dir / "projects" / "made.tsq", dir / "dangling.tsq");
    for (const char* name : {"p.tsq", "dangling.tsq"}) {
        shell.answer = chosen(dir / name);
        const Reply r = shell.call("save_project", {{"content", "new"}});
        ASSERT_TRUE(r.outcome.ok) << r.outcome.text;
        EXPECT_EQ(Json::parse(r.outcome.text), (dir / name).string());
        EXPECT_TRUE(fs::is_symlink(dir / name));
    }
    EXPECT_EQ(file_bytes(dir / "projects" / "real.tsq"), "new");
    EXPECT_EQ(file_bytes(dir / "projects" / "made.tsq"), "new");
    // The replaced file keeps its 0600 permissions.
    EXPECT_EQ(fs::status(dir / "projects" / "real.tsq").permissions(), fs::perms(0600));
    // The listing must hold exactly these entries, so no temporary or extra file is left behind.
    EXPECT_EQ(tess::testing_support::tree(dir),
              (std::vector<std::string>{"dangling.tsq", "p.tsq", "projects", "projects/made.tsq",
                                        "projects/real.tsq"}));
}

TEST_F(DialogCommands, AnswerThatIsNoNativePath) {
    // The answer's text is passed on after "Invalid path: " for commands that need a local file.
    shell.answer = {FileDialogAnswer::Kind::not_native, "sftp://host/p.tsq is not a local file"};
    const Reply open = shell.call("open_image", Json::object());
    EXPECT_TRUE(open.outcome.ok);
    // `open_image` treats this answer like a cancel and replies null, while save and load fail.
    EXPECT_EQ(open.outcome.text, "null");
    for (const char* command : {"save_project", "load_project"}) {
        const Reply r = shell.call(command, {{"content", "{}"}});
        EXPECT_FALSE(r.outcome.ok);
        EXPECT_EQ(r.outcome.text, "Invalid path: sftp://host/p.tsq is not a local file");
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DialogCommands, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The chosen path holds a byte that is not UTF-8.
    shell.answer = chosen(dir.string() + "/caf\xE9.tsq");
    const std::string lossy = dir.string() + "/caf\xEF\xBF\xBD.tsq";

    const Reply open = shell.call("open_image", Json::object());
    EXPECT_EQ(Json::parse(open.outcome.text), lossy);

    const Reply saved = shell.call("save_project", {{"content", "{}"}});
    ASSERT_TRUE(saved.outcome.ok) << saved.outcome.text;
    EXPECT_EQ(Json::parse(saved.outcome.text), lossy);
    // The file is written under the lossy name that the reply reports, not under the raw path.
    EXPECT_EQ(file_bytes(lossy), "{}");  // the reply names the file that was written
}

TEST_F(DialogCommands, BadArgumentsRejectBeforeAnyDialog) {
    const struct {
        Json args;
        const char* key;
    } cases[] = {
        {Json::object(), "content"},
        {{{"content", 5}}, "content"},
        {{{"content", nullptr}}, "content"},
        {{{"content", "{}"}, {"defaultPath", 5}}, "defaultPath"},
        {Json::array({"{}"}), "content"},
    };
    for (const auto& c : cases) {
        const Reply r = shell.call("save_project", c.args);
        EXPECT_FALSE(r.outcome.ok);
        EXPECT_NE(r.outcome.text.find(std::string("`") + c.key + "`"), std::string::npos)
            << r.outcome.text;
        EXPECT_NE(r.outcome.text.find("save_project"), std::string::npos) << r.outcome.text;
    }
    // No dialog was opened for any rejected call.
    EXPECT_TRUE(shell.requests.empty());
}

TEST_F(DialogCommands, RunningOutOfMemoryInATaskIsItsReply) {
    // The dialog throws `std::bad_alloc`. The task must turn that into a failed reply naming the
    // command rather than letting it escape.
    shell.app.file_dialog = [](const FileDialogRequest&) -> FileDialogAnswer {
        throw std::bad_alloc();
    };
    for (const char* command : {"open_image", "save_project", "load_project"}) {
        const Reply r = shell.call(command, {{"content", "{}"}});
        EXPECT_FALSE(r.outcome.ok) << command;
        EXPECT_EQ(r.outcome.text, std::string("Not enough memory to run ") + command);
    }
}

TEST(DialogCommandsWithoutWindow, FailInsteadOfBlocking) {
    // A default AppHandle is used here, without `spawn` or `file_dialog`.
    tess::AppHandle app;  // no dialog, no worker threads: the harness's shape
    for (const char* command : {"open_image", "save_project", "load_project"}) {
        std::optional<tess::CommandOutcome> reply;
        // `dispatch_command` must still report the name as handled and deliver a failed reply
        // before it returns, rather than wait on a dialog.
        EXPECT_TRUE(tess::dispatch_command(app, command, {{"content", "{}"}},
                                           [&](tess::CommandOutcome out) { reply = out; }));
        ASSERT_TRUE(reply.has_value()) << command;
        EXPECT_FALSE(reply->ok) << command;
    }
}

}  // namespace
