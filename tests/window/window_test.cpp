// The real shell in this process under an X server (xvfb-run): the window, the
// bundled page, the page's global object reaching the commands, the two schemes,
// the permissions, a real file chooser and the remembered window state. The page is
// driven through WebKit's script API, as a person's clicks would reach it.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/conversion_request.hpp"
#include "engine/picture_formats.hpp"
#include "shell/window/file_chooser.hpp"
#include "shell/window/page_schemes.hpp"
#include "shell/window/window_state.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using tess::Json;

namespace {

// The geometry a configure event carries; no place means any place.
struct Geometry {
    // The size a matching configure event must carry exactly. A request GTK clamps will never
    // produce it, so the caller passes what the window should reach, not what was asked.
    int width = 0, height = 0;
    // The place is compared only when x is 0 or more. With the default -1, an event of the right
    // size at any place will do: {900, 600} matches wherever the window sits.
    int x = -1, y = -1;
};

// `change` of the window's size or place, once the X server has answered it with a
// configure event carrying `reached` and GTK has handled that and whatever came with
// it. Any configure event will not do: one of the mapping, or one GTK sends for a
// move ahead of the resize, may come first on a loaded machine.
void configured(GtkWindow* window, const std::function<void()>& change, Geometry reached) {
    // This lives on configured's stack and is reached by the handler through a raw pointer. The
    // handler is disconnected before the function returns, so no later event writes into a
    // finished frame.
    struct Wait {
        Geometry want;
        bool seen = false;
    } wait{reached};
    // Swapped connection: the handler gets &wait first and the event second. It returns FALSE, so
    // GTK's own handling of each configure event still runs and the window's size is updated as
    // usual.
    const gulong id = g_signal_connect_swapped(
        window, "configure-event", G_CALLBACK(+[](Wait* w, GdkEventConfigure* e) {
            // The flag latches. An event of another size coming after the matching one does not
            // clear it, and spin_until may check it only after several events have been handled.
            w->seen = w->seen || (e->width == w->want.width && e->height == w->want.height &&
                                  (w->want.x < 0 || (e->x == w->want.x && e->y == w->want.y)));
            return FALSE;
        }),
        &wait);
    // The handler is connected before the change is asked for, so an answer that comes during the
    // very first loop iteration is not missed.
    change();
    EXPECT_TRUE(spin_until([&] { return wait.seen; }))
        << "no configure event of " << reached.width << "x" << reached.height;
    // Detached before the round trip, so events that the round trip brings in are no longer
    // matched against this call's wanted geometry.
    g_signal_handler_disconnect(window, id);
    x_round_trip();
}

TEST(Window, OpensAtItsSizeWithTitleAndMinimum) {
    // No saved state, so the window opens at the configured size and not at one remembered by an
    // earlier test, such as the state test below.
    fs::remove(tess::window_state_path(app_context()));
    OpenShell s;
    EXPECT_STREQ(gtk_window_get_title(s.window()), "Tessaline II");
    int w = 0, h = 0;
    gtk_window_get_size(s.window(), &w, &h);
    // 1400x920 is the size of a window with no remembered state.
    EXPECT_EQ(w, 1400);
    EXPECT_EQ(h, 920);
    EXPECT_TRUE(gtk_window_get_resizable(s.window()));

    GdkWindow* x_window = gtk_widget_get_window(GTK_WIDGET(s.window()));
    // The request is 500x300, but the event awaited is 900x600: the window's minimum keeps it at
    // 900x600. Waiting for 500x300 would time out.
    configured(s.window(), [&] { gtk_window_resize(s.window(), 500, 300); }, {900, 600});
    gtk_window_get_size(s.window(), &w, &h);
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 600);
    // The X window's own size is checked as well as GTK's idea of it, so both have taken the
    // minimum.
    EXPECT_EQ(gdk_window_get_width(x_window), 900);
    EXPECT_EQ(gdk_window_get_height(x_window), 600);

    // A request well above the opening size is granted exactly, which shows no maximum stands in
    // the way up to 1900x1060.
    configured(s.window(), [&] { gtk_window_resize(s.window(), 1900, 1060); },
               {1900, 1060});  // no maximum
    gtk_window_get_size(s.window(), &w, &h);
    EXPECT_EQ(w, 1900);
    EXPECT_EQ(h, 1060);

    // The page fills the window, once it has been given the view's new size.
    GtkWidget* view = GTK_WIDGET(s.view());
    // Captured once the window has settled. The page learns the view's new size from the web
    // process in its own time, so it is polled until its viewport matches this allocation.
    const Json allocated = {gtk_widget_get_allocated_width(view),
                            gtk_widget_get_allocated_height(view)};
    // The wait's own result is not checked here; the comparison below reports a page that never
    // caught up.
    spin_until([&] { return s.run("return [innerWidth, innerHeight];").value == allocated; });
    const PageResult inner = s.run("return [window.innerWidth, window.innerHeight];");
    // The viewport equals the whole window, 1900x1060, so nothing in the window takes room from
    // the view.
    EXPECT_EQ(inner.value, Json::array({1900, 1060}));
}

// What a worker hands over runs on the main thread, as in the program, even when
// the loop is not running at the moment of the hand-over.
TEST(Window, WorkHandedOverRunsOnTheMainThread) {
    // Taken on the test thread, which main() made the owner of GLib's main context for the whole
    // run.
    const std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    // The worker is joined before the loop runs, so the hand-over happens while nothing iterates
    // the main context. The callback can only run once spin_until iterates it below.
    std::thread worker([&] {
        tess::on_main_thread([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    // Fatal if it never runs, because ran_on would then hold no thread to compare.
    ASSERT_TRUE(spin_until([&] { return ran.load(); }));
    EXPECT_EQ(ran_on, main_thread);
}

TEST(Window, PageLoadsFromTheBundleWithTheShellObject) {
    OpenShell s;
    // The bundled page is served under the app scheme at this address, not loaded from a file
    // path.
    EXPECT_STREQ(webkit_web_view_get_uri(s.view()), "app://localhost/index.html");
    // Each check probes one part of the page: a function from its scripts, a non-empty rule list
    // from its sheet, the shell members, and two fetches. Both fetches must reject rather than
    // answer with an error status, a file absent from the bundle and shell-interface.js alike.
    const PageResult r = s.run(R"(
        const sheet = Array.from(document.styleSheets).find(s => s.href && s.href.endsWith('/styles.css'));
        return {
            title: document.title,
            scripts: typeof identityCurvePoints === 'function',
            styles: !!sheet && sheet.cssRules.length > 0,
            shell: [typeof shell.invoke, typeof shell.listen, typeof shell.localFileUrl,
                    typeof shell.dialog.save, typeof shell.fs.writeTextFile],
            missing: (await fetch('/nothing.js').then(() => 'served', () => 'refused')),
            bundledScript: (await fetch('/shell-interface.js').then(() => 'served', () => 'refused')),
        };)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["title"], "Tessaline II");
    EXPECT_TRUE(r.value["scripts"]);
    EXPECT_TRUE(r.value["styles"]);
    EXPECT_EQ(r.value["shell"],
              Json::array({"function", "function", "function", "function", "function"}));
    EXPECT_EQ(r.value["missing"], "refused");
    EXPECT_EQ(r.value["bundledScript"], "refused");
}

TEST(Window, CommandsAndProgressFromThePage) {
    const fs::path dir = fresh_dir("commands");
    write_picture(dir / "source.png", "png");
    // A 32x16 picture, converted with fixed settings: nearest resizing, 4 palettes and seed 7.
    Json request = tess::testing_support::conversion_request((dir / "source.png").string(), 32, 16);
    request["resizeMethod"] = "nearest";
    request["paletteCount"] = 4;
    request["seed"] = 7;
    OpenShell s;
    // The request's JSON is spliced into the script as an object literal. The listener is attached
    // before the command and removed after it, so every progress event of this one conversion is
    // collected.
    const PageResult r = s.run(R"(
        const events = [];
        const unlisten = await shell.listen('conversion-progress', p => events.push(p));
        const args = )" + request.dump() +
                               R"(;
        const conversion = await shell.invoke('run_conversion', args);
        unlisten();
        const bytes = Array.from(atob(conversion.preview_base64), c => c.charCodeAt(0));
        const text = await shell.invoke('export_plain_text', {imageData: bytes, palettes: conversion.palettes,
            tilePaletteMap: conversion.tile_palette_map, emptyTiles: conversion.empty_tiles,
            vramBaseAddress: 16384, batWidth: 32, batHeight: 32, offsetX: 0, offsetY: 0});
        const rejection = await shell.invoke('run_conversion', Object.assign({}, args, {paletteCount: 256}))
            .then(() => 'accepted', e => e);
        const unknown = await shell.invoke('Run_Conversion', args).then(() => 'accepted', e => e);
        return {tiles: conversion.tile_count, keys: Object.keys(conversion), events,
                textKeys: Object.keys(text), asm: text.plain_text.includes('BAT:'), rejection, unknown};)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["tiles"], 8);
    // Json arrays compare in order, so the result's keys must come in exactly this order, not
    // merely all be there.
    EXPECT_EQ(r.value["keys"],
              Json::array({"preview_base64", "palettes", "tile_palette_map", "empty_tiles",
                           "tile_count", "unique_tile_count", "tile_to_unique"}));
    ASSERT_FALSE(r.value["events"].empty());
    // The first progress event reports 5 and the last reports 100. The stage text is compared as
    // UTF-8 bytes.
    EXPECT_EQ(r.value["events"].front()["percent"], 5);
    EXPECT_EQ(r.value["events"].back()["percent"], 100);
    EXPECT_EQ(r.value["events"].back()["stage"], "Termin\xC3\xA9!");
    EXPECT_EQ(r.value["textKeys"],
              Json::array({"plain_text", "tile_count", "unique_tile_count", "bat_size"}));
    EXPECT_TRUE(r.value["asm"]);
    // Asking for 256 palettes is refused with an error that names both the field and the command.
    const std::string rejection = r.value["rejection"];
    EXPECT_NE(rejection.find("paletteCount"), std::string::npos) << rejection;
    EXPECT_NE(rejection.find("run_conversion"), std::string::npos) << rejection;
    // Command names are matched exactly: a differently cased name is unknown.
    EXPECT_EQ(r.value["unknown"], "command Run_Conversion not found");
}

TEST(Window, MalformedMessagesAreRefusedAndTheChannelKeepsWorking) {
    OpenShell s;
    // Five posts, each malformed in a different way: not JSON, not a string, an array, no id, and
    // an id that is not a number with no command. None gets an answer the script waits on. The
    // last call shows the channel still answers a real command with a field-level error.
    const PageResult r = s.run(R"(
        const channel = window.webkit.messageHandlers.shell;
        channel.postMessage('not json {');
        channel.postMessage({type: 'invoke', id: 1});
        channel.postMessage(JSON.stringify([1, 2]));
        channel.postMessage(JSON.stringify({type: 'invoke', command: 'run_conversion'}));
        channel.postMessage(JSON.stringify({type: 'invoke', id: 'x', args: {}}));
        const after = await shell.invoke('save_project', {content: 5}).then(() => 'accepted', e => e);
        return {after};)");
    ASSERT_TRUE(r.ok) << r.error;
    // The error must name the offending field, so a rejection of the whole message would not pass.
    EXPECT_NE(r.value["after"].get<std::string>().find("`content`"), std::string::npos)
        << r.value["after"];
}

TEST(Window, LocalFileSchemeServesPicturesOnly) {
    const fs::path dir = fresh_dir("local files");
    // An upper-case extension, a text file, a picture-named link to the text file and a link to
    // the picture. What is served depends on the file that is really reached, not on the name in
    // the address.
    write_picture(dir / "PHOTO.JPG", "jpeg");
    std::ofstream(dir / "notes.txt") << "private";
    fs::create_symlink(dir / "notes.txt", dir / "alias.png");
    fs::create_symlink(dir / "PHOTO.JPG", dir / "link.jpeg");
    OpenShell s;
    // Images report through onload and onerror, while fetch separates a refused request from an
    // error status. Every refusal here is expected as a rejection, never as a status.
    const PageResult r = s.run(R"(
        const dir = )" + Json(dir.string()).dump() +
                               R"(;
        const load = url => new Promise(resolve => {
            const img = new Image();
            img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
            img.onerror = () => resolve('refused');
            img.src = url;
        });
        const fetched = url => fetch(url).then(r => r.ok ? 'served' : 'status ' + r.status, () => 'refused');
        const encoded = shell.localFileUrl(dir + '/PHOTO.JPG');
        return {
            url: encoded,
            jpg: await load(encoded),
            link: await load(shell.localFileUrl(dir + '/link.jpeg')),
            txt: await fetched(shell.localFileUrl(dir + '/notes.txt')),
            symlink: await fetched(shell.localFileUrl(dir + '/alias.png')),
            missing: await load(shell.localFileUrl(dir + '/none.png')),
        };)");
    ASSERT_TRUE(r.ok) << r.error;
    // The encoded address is printed on failure, to show how shell.localFileUrl spelled it.
    EXPECT_EQ(r.value["jpg"], "32x16") << r.value["url"];
    EXPECT_EQ(r.value["link"], "32x16");
    EXPECT_EQ(r.value["txt"], "refused");
    EXPECT_EQ(r.value["symlink"], "refused");
    EXPECT_EQ(r.value["missing"], "refused");
}

// The configuration's scope names the files the engine decodes, no more, no fewer.
TEST(LocalFileScheme, ScopeIsThePictureFormatsTheEngineDecodes) {
    // Built in PICTURE_FORMATS order. Vectors compare in order, so the configuration must list the
    // extensions in the engine's order too.
    std::vector<std::string> decoded;
    for (const tess::PictureFormat& format : tess::PICTURE_FORMATS)
        decoded.emplace_back(format.extension);
    EXPECT_EQ(app_context().local_file_extensions, decoded);
}

TEST(LocalFileScheme, ResolvesOnlyPictureFilesByTheirRealPath) {
    const fs::path dir = fresh_dir("resolve");
    std::ofstream(dir / "a.PNG") << "x";
    std::ofstream(dir / "b.txt") << "x";
    // A folder whose name looks like a picture, which must not be served.
    fs::create_directories(dir / "folder.png");
    fs::create_symlink(dir / "b.txt", dir / "c.gif");
    fs::create_symlink(dir / "a.PNG", dir / "d.webp");
    const std::string d = dir.string();
    // Worked cases: %2E decodes to the dot of a.PNG, and d.webp resolves to the file it links to.
    // Refused are: c.gif, whose target is text; the folder; any dot segment, plain or encoded,
    // even when it leads back to the same file; an encoded slash; an embedded NUL; a broken
    // escape; a relative path; and a missing file.
    const struct {
        std::string encoded;
        const char* expected;  // the real path, or nullptr for refused
    } cases[] = {
        {d + "/a.PNG", "a.PNG"},
        {d + "/a%2EPNG", "a.PNG"},
        {d + "/d.webp", "a.PNG"},
        {d + "/b.txt", nullptr},
        {d + "/c.gif", nullptr},
        {d + "/folder.png", nullptr},
        {d + "/../resolve/a.PNG", nullptr},
        {d + "/%2e%2e/resolve/a.PNG", nullptr},
        {d + "/.%2E/resolve/a.PNG", nullptr},
        {d + "%2F..%2Fresolve%2Fa.PNG", nullptr},
        {d + "/./a.PNG", nullptr},
        {d + "/a.PNG%00.png", nullptr},
        {d + "/a%2.PNG", nullptr},
        {"relative/a.PNG", nullptr},
        {d + "/missing.png", nullptr},
    };
    for (const auto& c : cases) {
        const auto resolved = tess::resolve_local_file(app_context(), c.encoded);
        if (c.expected)
            EXPECT_EQ(resolved.value_or(""), (dir / c.expected).string()) << c.encoded;
        else
            EXPECT_FALSE(resolved.has_value()) << c.encoded << " -> " << resolved.value_or("");
    }
}

TEST(Window, PageSaveDialogAdmitsOnlyTheChosenPathForWriting) {
    const fs::path dir = fresh_dir("writer");
    OpenShell s;
    const PageResult refused =
        s.run("return await shell.fs.writeTextFile(" + Json((dir / "x.asm").string()).dump() +
              ", 'BAT:').then(() => 'written', e => e);");
    // Before any dialog, no path is open for writing, and the file is not created.
    EXPECT_NE(refused.value.get<std::string>().find("forbidden path"), std::string::npos)
        << refused.value;
    EXPECT_FALSE(fs::exists(dir / "x.asm"));

    // Started, not run, because the save promise settles only once the chooser is answered.
    // Running it through page_run would hold the loop on a promise nobody can settle.
    page_start(s.view(),
               "return await shell.dialog.save({defaultPath: 'export.asm', filters: "
               "[{name: 'Assembly', extensions: ['asm', 'inc', 's']}, {name: 'Text', extensions: "
               "['txt']}]});");
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(suggested_name(chooser), "export.asm");
    // Filter names keep the page's order.
    EXPECT_EQ(filter_names(chooser), (std::vector<std::string>{"Assembly", "Text"}));
    answer_chooser(chooser, dir, "out.asm");
    const PageResult chosen = page_wait(s.view());
    ASSERT_TRUE(chosen.ok) << chosen.error;
    // The page gets the full path from the folder shown and the name typed.
    EXPECT_EQ(chosen.value, (dir / "out.asm").string());

    const PageResult written = s.run("return await shell.fs.writeTextFile(" + chosen.value.dump() +
                                     ", 'BAT:\\n  .dw $0100\\n\u00e9');");
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(file_text(dir / "out.asm"), "BAT:\n  .dw $0100\n\xC3\xA9");
    // A sibling of the chosen path is still refused.
    const PageResult sibling =
        s.run("return await shell.fs.writeTextFile(" + Json((dir / "out.asm2").string()).dump() +
              ", 'x').then(() => 'written', e => e);");
    // Only the exact path chosen is admitted, not every path that begins with it.
    EXPECT_NE(sibling.value.get<std::string>().find("forbidden path"), std::string::npos);

    page_start(s.view(), "return await shell.dialog.save({});");
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    // Cancelling settles the promise with null rather than rejecting it.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    const PageResult cancelled = page_wait(s.view());
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
}

TEST(Window, ProjectCommandRoundTripThroughTheRealChooser) {
    const fs::path dir = fresh_dir("project");
    OpenShell s;
    page_start(
        s.view(),
        "return await shell.invoke('save_project', {content: '{\"version\":1}', defaultPath: "
        "'/somewhere/else/mine.tsq'});");
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(suggested_name(chooser), "mine.tsq");
    EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"Tessaline Project"});
    // The page stays live while the command's worker waits for the user.
    EXPECT_EQ(s.run("return 6 * 7;").value, 42);
    answer_chooser(chooser, dir, "mine.tsq");
    const PageResult saved = page_wait(s.view());
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, (dir / "mine.tsq").string());
    EXPECT_EQ(file_text(dir / "mine.tsq"), "{\"version\":1}");

    page_start(s.view(), "return await shell.invoke('load_project');");
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    choose_file(chooser, dir / "mine.tsq");
    const PageResult loaded = page_wait(s.view());
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // Loading yields the chosen path and the file's text, in that order.
    EXPECT_EQ(loaded.value, Json::array({(dir / "mine.tsq").string(), "{\"version\":1}"}));
}

TEST(Window, FacilitiesOutsideThePermissionsAreRefused) {
    static tess::AppContext narrowed = app_context();  // the web context keeps pointing at it
    // Removing fs denies every file call for window main. Narrowing the opener to https addresses
    // refuses both file: and mailto: below.
    narrowed.permissions["main"].erase("fs");
    narrowed.permissions["main"]["opener"].scope = {"https://*"};
    OpenShell s(narrowed);
    const PageResult r = s.run(R"(
        const refused = p => p.then(() => 'allowed', e => e);
        return {
            write: await refused(shell.fs.writeTextFile('/tmp/anything.asm', 'x')),
            fileUrl: await refused(shell.opener.openUrl('file:///etc/passwd')),
            mailto: await refused(shell.opener.openUrl('mailto:someone@example.org')),
        };)");
    ASSERT_TRUE(r.ok) << r.error;
    // The refusal names both the call and the window, word for word.
    EXPECT_EQ(r.value["write"], "fs.writeTextFile is not allowed for window main");
    EXPECT_NE(r.value["fileUrl"].get<std::string>().find("outside the opener's scope"),
              std::string::npos);
    EXPECT_NE(r.value["mailto"].get<std::string>().find("outside the opener's scope"),
              std::string::npos);
    // The write was refused, not merely reported as failed.
    EXPECT_FALSE(fs::exists("/tmp/anything.asm"));
}

TEST(Window, InterceptedLinksOpenInTheDefaultHandler) {
    const fs::path opened = g_home / "opened.txt";
    fs::remove(opened);
    OpenShell s;
    const PageResult r = s.run(R"(
        const click = (href, target, init) => {
            const a = document.createElement('a');
            a.href = href;
            if (target) a.target = target;
            document.body.appendChild(a);
            const event = new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, init));
            a.dispatchEvent(event);
            a.remove();
            return event.defaultPrevented;
        };
        return {
            blank: click('https://example.org/help', '_blank', {}),
            ctrl: click('mailto:someone@example.org', null, {ctrlKey: true}),
            alt: click('https://example.org/alt', '_blank', {altKey: true}),
            file: click('file:///etc/hostname', '_blank', {}),
            last: click('https://example.org/last', '_blank', {}),
            url: location.href,
        };)");
    ASSERT_TRUE(r.ok) << r.error;
    // A new-tab https link and a ctrl-clicked mailto link are intercepted. An alt-click and a
    // file: address are left alone.
    EXPECT_TRUE(r.value["blank"]);
    EXPECT_TRUE(r.value["ctrl"]);
    EXPECT_FALSE(r.value["alt"]);
    EXPECT_FALSE(r.value["file"]);
    EXPECT_TRUE(r.value["last"]);
    // The page itself never moved.
    EXPECT_EQ(r.value["url"], "app://localhost/index.html");
    // The handler installed for this run (see main) notes each address it gets; the
    // last link was clicked after the two that must not reach it.
    ASSERT_TRUE(spin_until([&] {
        const std::string text = file_text(opened);
        return text.find("https://example.org/help") != std::string::npos &&
               text.find("mailto:someone@example.org") != std::string::npos &&
               text.find("https://example.org/last") != std::string::npos;
    })) << file_text(opened);
    // None of the three expected addresses contains alt, but the alt link's address does, so its
    // absence shows that link never reached the handler.
    EXPECT_EQ(file_text(opened).find("alt"), std::string::npos);
    EXPECT_EQ(file_text(opened).find("file:"), std::string::npos);
}

// A dropped file, a link, a script or a program call cannot take the view away
// from the page: the user's work stays, and no foreign page ever gets the shell.
// Each navigation is checked once the shell has refused it; those that WebKit
// refuses itself (a local file asked by the page) are followed by one that the
// shell refuses, and are tried before it.
TEST(Window, ThePageIsNeverLeft) {
    const fs::path dir = fresh_dir("elsewhere");
    write_picture(dir / "dropped.png", "png");
    OpenShell s;
    // A marker on the document. If it is still there at the end, the same document was never
    // replaced.
    ASSERT_TRUE(s.run("window.__unchanged = true; return true;").ok);
    // A file dropped on the view asks for this navigation.
    EXPECT_TRUE(refuses(s.view(), 1, [&] {
        webkit_web_view_load_uri(s.view(), ("file://" + (dir / "dropped.png").string()).c_str());
    }));
    EXPECT_TRUE(refuses(s.view(), 1, [&] {
        webkit_web_view_load_html(s.view(), "<html><body>elsewhere</body></html>",
                                  "https://example.invalid/");
    }));
    // A script's new window is refused outright: window.open returns null.
    EXPECT_EQ(s.run("return window.open('https://example.org/') === null;").value, true);
    // With a count of 0, refuses succeeds as soon as the act returns, because the refusal counter
    // already meets its starting value. These entries only check that the script itself ran.
    const struct {
        const char* how;  // what the page's script does with the address
        const char* url;
        unsigned refused_by_shell;
    } tries[] = {
        {"location", "file:///etc/hostname", 0}, {"link", "file:///etc/hostname", 0},
        {"location", "https://example.org/", 1}, {"location", "about:blank", 1},
        {"location", "data:text/html,x", 1},
    };
    for (const auto& t : tries) {
        SCOPED_TRACE(std::string(t.how) + " " + t.url);
        const std::string url = Json(t.url).dump();
        const std::string go = std::string(t.how) == "link"
                                   ? "const a = document.createElement('a'); a.href = " + url +
                                         "; document.body.appendChild(a); a.click(); a.remove();"
                                   : "location.href = " + url + ";";
        // The navigation starts from a task of its own, queued ahead of this timer.
        EXPECT_TRUE(refuses(s.view(), t.refused_by_shell, [&] {
            // A fatal failure here ends only this lambda, not the test, and refuses then waits for
            // its count as usual.
            ASSERT_TRUE(s.run(go + " await new Promise((resolve) => setTimeout(resolve));"
                                   " return true;")
                            .ok);
        })) << "the shell did not refuse it";
    }
    // After every attempt the marker survives, and the channel still answers a command with its
    // field-level error.
    const PageResult r = s.run(R"(
        return {unchanged: window.__unchanged === true,
                answer: await shell.invoke('save_project', {content: 5}).then(() => 'accepted', e => e)};)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value["unchanged"]);
    EXPECT_NE(r.value["answer"].get<std::string>().find("`content`"), std::string::npos);
    EXPECT_STREQ(webkit_web_view_get_uri(s.view()), "app://localhost/index.html");
    EXPECT_EQ(s.run("return window.__unchanged === true;").value, true);
}

TEST(Window, StateIsSavedOnCloseAndRestoredOnTheNextOpen) {
    const std::string state_file = tess::window_state_path(app_context());
    // Removed first, so the assertions below can only pass on a file written by this test's close.
    fs::remove(state_file);
    {
        OpenShell s;
        // The resize and the move are asked together, and the wait is for the one event carrying
        // both: 1111x777 at 60,40.
        configured(s.window(),
                   [&] {
                       gtk_window_resize(s.window(), 1111, 777);
                       gtk_window_move(s.window(), 60, 40);
                   },
                   {1111, 777, 60, 40});
        // Closing inside the block makes the state be written before the file is read. The
        // destructor then finds it closed and does nothing.
        s.close();
    }
    ASSERT_TRUE(fs::exists(state_file));
    const tess::WindowStates saved = tess::load_window_states(state_file);
    ASSERT_TRUE(saved.contains("main"));
    EXPECT_EQ(saved.at("main").width, 1111);
    EXPECT_EQ(saved.at("main").height, 777);
    EXPECT_EQ(saved.at("main").x, 60);
    EXPECT_EQ(saved.at("main").y, 40);
    EXPECT_FALSE(saved.at("main").maximized);

    // A new shell with the default builder reads the same state file, so it must open with the
    // saved geometry.
    OpenShell again;
    x_round_trip();  // the configure events of the window's mapping
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(again.window(), &w, &h);
    gtk_window_get_position(again.window(), &x, &y);
    EXPECT_EQ(w, 1111);
    EXPECT_EQ(h, 777);
    EXPECT_EQ(x, 60);
    EXPECT_EQ(y, 40);
}

TEST(Window, ClosingRunsThePagesUnloadHandlersAndStorageLasts) {
    {
        OpenShell s;
        const PageResult r = s.run(R"(
            localStorage.setItem('tess-test-early', 'kept');
            window.addEventListener('beforeunload', () => localStorage.setItem('tess-test-on-close', 'saved'));
            return true;)");
        ASSERT_TRUE(r.ok) << r.error;
        s.close();
    }
    OpenShell again;
    const PageResult r = again.run(
        "return [localStorage.getItem('tess-test-early'), "
        "localStorage.getItem('tess-test-on-close')];");
    // Both values are found by a later shell, so closing ran the handler and the storage kept what
    // it was given.
    EXPECT_EQ(r.value, Json::array({"kept", "saved"}));
}

TEST(WindowState, UnusableEntriesFallBackToTheConfiguredWindow) {
    // Entries are refused for empty, non-JSON or array text, a zero width, and a fractional width.
    // They are kept when only x has the wrong type, or when an unrelated key is present.
    const struct {
        const char* text;
        bool has_main;
    } cases[] = {
        {"", false},
        {"not json", false},
        {"[]", false},
        {R"({"main": {"width": 0, "height": 700}})", false},
        {R"({"main": {"width": 1000.5, "height": 700}})", false},
        {R"({"main": {"width": 1000, "height": 700}})", true},
        {R"({"main": {"width": 1000, "height": 700, "x": "a"}, "other": 3})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tess::parse_window_states(c.text).contains("main"), c.has_main) << c.text;

    // The aggregate fills the members in declaration order, which the tie below takes to be width,
    // height, x, y and the four flags. x and y come back as optionals holding 5 and -3.
    const tess::WindowStates states = {{"main", {1000, 700, 5, -3, true, false, true, false}}};
    const tess::WindowStates back = tess::parse_window_states(tess::window_states_json(states));
    const tess::WindowState& s = back.at("main");
    EXPECT_EQ(
        std::tie(s.width, s.height, s.x, s.y, s.maximized, s.fullscreen, s.visible, s.decorated),
        std::make_tuple(1000, 700, std::optional(5), std::optional(-3), true, false, true, false));
}

}  // namespace
