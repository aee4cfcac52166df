// What guards the window and the user's work: the channel against messages it
// cannot read and senders that are not the page, the page's content policy, the
// webview's own menu, navigations away from the page, export names, message boxes
// and the loss of the web process. All in the real webview under the X server.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../bench/photo_like.hpp"
#include "../common/conversion_request.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using tess::Json;

namespace {

std::vector<GtkWindow*> open_menus() {
    return mapped_windows([](GtkWindow* w) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        return child && GTK_IS_MENU(child);
    });
}

// The benchmarks' photo-like picture as a PNG file.
void save_photo(const fs::path& path, int width, int height) {
    const tess::Picture pic = bench::photo_like(width, height);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    for (int y = 0; y < height; ++y)
        std::copy_n(pic.pixel(0, y), width * 4,
                    gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf));
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

// A promise's outcome in the page, or "no reply" when it never settles.
const char* const SETTLED = R"(
    const settled = p => Promise.race([p.then(v => ({value: v}), e => ({error: String(e)})),
        new Promise(r => setTimeout(() => r('no reply'), 60000))]);)";

TEST(ShellGuard, DeeplyNestedRequestsLeaveTheWindowAnswering) {
    OpenShell s;
    const PageResult r = s.run(std::string(SETTLED) + R"(
        const deep = '['.repeat(150000) + ']'.repeat(150000);
        window.webkit.messageHandlers.shell.postMessage(
            '{"type":"invoke","id":1,"command":"run_conversion","args":{"inputPath":' + deep + '}}');
        let nested = 0;
        for (let i = 0; i < 5000; i++) nested = [nested];
        return {
            nested: await settled(shell.invoke('run_conversion', {inputPath: nested})),
            after: await settled(shell.invoke('save_project', {content: 5})),
        };)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.value["nested"].value("error", "").find("nested deeper than 1000 levels"),
              std::string::npos)
        << r.value["nested"];
    EXPECT_NE(r.value["after"].value("error", "").find("`content`"), std::string::npos)
        << r.value["after"];
}

TEST(ShellGuard, UnreadableRequestsGetAnErrorReply) {
    OpenShell s;
    const PageResult r = s.run(std::string(SETTLED) + R"(
        return {
            value: await settled(shell.invoke('save_project', {content: '\ud800'})),
            key: await settled(shell.invoke('save_project', {content: 'x', ['a\udc00']: 1})),
            after: await settled(shell.invoke('save_project', {content: 5})),
        };)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.value["value"].value("error", "").find("surrogate U+D800"), std::string::npos)
        << r.value["value"];
    EXPECT_NE(r.value["key"].value("error", "").find("malformed message"), std::string::npos)
        << r.value["key"];
    EXPECT_NE(r.value["after"].value("error", "").find("`content`"), std::string::npos)
        << r.value["after"];
}

TEST(ShellGuard, FramesReachNoShellAndThePageKeepsItsPolicy) {
    const fs::path dir = fresh_dir("frames");
    OpenShell s;
    // Each frame's script would post before its document loads. The shell refuses
    // the navigations of the sandboxed frame, whose document never loads, and of the
    // blank one, which keeps its first empty document.
    EXPECT_TRUE(refuses(s.view(), 2, [&] {
        page_start(s.view(), std::string(SETTLED) + R"(
        const dir = )" + Json(dir.string()).dump() +
                                 R"(;
        const violations = [];
        document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
        const request = name => JSON.stringify({type: 'invoke', id: 1, command: 'save_binaries_to_disk',
            args: {basePath: dir + '/' + name + '/out.bin', batData: [1], tilesData: [2], palData: [3]}});
        const script = name => '<script>window.webkit.messageHandlers.shell.postMessage(' +
            JSON.stringify(request(name)) + ');</scr' + 'ipt>';
        const loads = [];
        const frame = (set, loads_document) => {
            const f = document.createElement('iframe');
            set(f);
            if (loads_document) loads.push(new Promise(resolve => f.addEventListener('load', resolve, {once: true})));
            document.body.appendChild(f);
            return f;
        };
        // The page's policy refuses this one: an empty document loads in its place.
        frame(f => { f.src = 'data:text/html,' + encodeURIComponent(script('data')); }, true);
        frame(f => { f.sandbox = 'allow-scripts'; f.srcdoc = script('sandboxed'); }, false);
        // A frame of the page's own origin, driven from the page: the channel is there
        // too, the token is not.
        const blank = frame(() => {}, true);
        let fromBlank = 'no channel';
        try {
            blank.contentWindow.webkit.messageHandlers.shell.postMessage(request('blank'));
            fromBlank = 'posted';
        } catch (e) {
            fromBlank = String(e);
        }
        window.webkit.messageHandlers.shell.postMessage(request('top'));
        await Promise.all(loads);
        const response = await fetch('/index.html');
        // The channel takes messages in order and runs commands one after another:
        // this reply comes after whatever the frames' messages could have done.
        return {policy: response.headers.get('Content-Security-Policy'), violations, fromBlank,
                after: await settled(shell.invoke('save_project', {content: 5}))};)");
    })) << "the frames' navigations were not refused";
    const PageResult r = page_wait(s.view());
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        written.push_back(entry.path().string());
    EXPECT_TRUE(written.empty()) << written.front()
                                 << " (from the blank frame: " << r.value["fromBlank"] << ")";
    const std::string policy = r.value["policy"].is_string() ? r.value["policy"] : "";
    for (const char* directive : {"script-src 'self'", "frame-src 'none'", "object-src 'none'",
                                  "child-src 'none'", "base-uri 'none'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    EXPECT_NE(r.value["violations"].dump().find("frame-src"), std::string::npos)
        << r.value["violations"];
    EXPECT_NE(r.value["after"].value("error", "").find("`content`"), std::string::npos);
}

TEST(ShellGuard, PageWorksWholeUnderItsPolicy) {
    const fs::path dir = fresh_dir("policy");
    save_photo(dir / "photo.png", 320, 240);

    OpenShell s;
    // Every violation from the document's start on, the page's own script included.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(s.view());
    WebKitUserScript* recorder = webkit_user_script_new(
        "window.__violations = []; document.addEventListener('securitypolicyviolation', "
        "e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
    webkit_web_view_reload(s.view());
    ASSERT_TRUE(spin_until([&] {
        return !webkit_web_view_is_loading(s.view()) &&
               page_run(s.view(), "return !!window.__violations && !!window.shell;", 2000).value ==
                   true;
    }));
    ASSERT_TRUE(s.run("await showSourcePicture(" + Json((dir / "photo.png").string()).dump() +
                      "); await runConversion(); return true;")
                    .ok);
    const bool converted = wait_page(s, "state.originalImageData && !state.isConverting");
    const PageResult r = s.run(R"(
        for (const id of ['mask-toggle', 'palette-groups-toggle', 'tile-editor-toggle']) {
            document.getElementById(id).click();
            await new Promise(r => requestAnimationFrame(r));
            document.getElementById(id).click();
        }
        const loaded = Array.from(document.images).filter(i => i.src && i.complete && i.naturalWidth > 0).length;
        return {cards: document.querySelectorAll('.palette-card').length, loaded,
                violations: window.__violations};)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(converted);
    EXPECT_GT(r.value["cards"], 0);
    EXPECT_GT(r.value["loaded"], 0);
    EXPECT_EQ(r.value["violations"], Json::array());
}

TEST(ShellGuard, RightClickOpensNoWebviewMenu) {
    OpenShell s;
    const PageResult placed = s.run(R"(
        const b = document.createElement('button');
        b.id = 'tess-probe';
        b.textContent = 'probe';
        b.style.cssText = 'position: fixed; left: 40px; top: 40px; width: 120px; height: 40px; z-index: 99999';
        window.__probeClicks = 0;
        b.addEventListener('click', () => window.__probeClicks++);
        document.body.appendChild(b);
        return true;)");
    ASSERT_TRUE(placed.ok) << placed.error;
    // On the page's header, where the page has no menu of its own. A menu would
    // take the pointer: the click after it reaches the page only without one, and
    // the menu would have opened before that click was seen.
    pointer_to(s.view(), 300, 15);
    press(s.view(), "click", 3);
    pointer_to(s.view(), 100, 60);
    press(s.view(), "click", 1);
    EXPECT_EQ(s.run("return window.__probeClicks;").value, 1);
    EXPECT_TRUE(open_menus().empty()) << "the webview's menu opened";
    EXPECT_STREQ(webkit_web_view_get_uri(s.view()), "app://localhost/index.html");
    for (GtkWindow* menu : open_menus()) gtk_widget_hide(GTK_WIDGET(menu));
}

constexpr std::string_view PAGE = "app://localhost/index.html";

struct DragSource {
    gchar* uri;
    int asked = 0;  // times the drop target took the data
    bool ended = false;
};

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
    auto* drag = static_cast<DragSource*>(p);
    gchar* uris[] = {drag->uri, nullptr};
    gtk_selection_data_set_uris(data, uris);
    ++drag->asked;
}

// A picture dragged from another window onto the page: the page stays.
TEST(ShellGuard, DroppedFileLeavesThePageAsItWas) {
    const fs::path dir = fresh_dir("drop");
    write_picture(dir / "dropped.png", "png");
    OpenShell s;
    // The page sees the drag pass over it; it has no drop feature of its own.
    ASSERT_TRUE(s.run("window.__unchanged = true; window.__over = 0; document.addEventListener("
                      "'dragover', () => window.__over++); return true;")
                    .ok);

    DragSource drag{g_filename_to_uri((dir / "dropped.png").c_str(), nullptr, nullptr)};
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source), 200, 100);
    GtkWidget* handle = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(handle), gtk_label_new("dropped.png"));
    gtk_container_add(GTK_CONTAINER(source), handle);
    const GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(
        handle, GDK_BUTTON1_MASK, &target, 1,
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uri), &drag);
    gtk_widget_show_all(source);
    int wx = 0, wy = 0;
    gtk_window_get_position(s.window(), &wx, &wy);
    gtk_window_move(GTK_WINDOW(source), wx + 1500, wy + 300);
    int sx = 0, sy = 0;
    ASSERT_TRUE(spin_until([&] {
        if (!gtk_widget_get_mapped(source)) return false;
        gdk_window_get_origin(gtk_widget_get_window(source), &sx, &sy);
        return sx == wx + 1500 && sy == wy + 300;
    })) << "the source window is not in its place";

    // A navigation that the shell lets through reaches the view's next handler.
    int let_through = 0;
    const gulong after_shell = g_signal_connect_swapped(
        s.view(), "decide-policy", G_CALLBACK(+[](int* n, WebKitPolicyDecision*, int type) {
            if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) ++*n;
            return FALSE;
        }),
        &let_through);
    g_signal_connect_swapped(handle, "drag-end",
                             G_CALLBACK(+[](DragSource* d) { d->ended = true; }), &drag);

    // A drag through the X server, as from another program: GTK's drag and the
    // view's drop target answer each other through it.
    xdo("mousemove " + std::to_string(sx + 100) + " " + std::to_string(sy + 50));
    xdo("mousedown 1");
    const auto [vx, vy] = view_origin(s.view());
    for (int step = 1; step <= 20; ++step)
        xdo("mousemove " + std::to_string(vx + 1500 + 100 - step * 50) + " " +
            std::to_string(vy + 350 - step * 5));
    EXPECT_TRUE(wait_page(s, "window.__over > 0")) << "the page saw no drag";
    x_round_trip();  // the view's answer has reached the drag's source
    xdo("mouseup 1");
    EXPECT_TRUE(spin_until([&] { return drag.ended; })) << "the drag did not end";
    // Whatever the drop asked of the web process, this reply comes after it, and
    // the view has been asked about the navigation it started, if any.
    ASSERT_TRUE(s.run("return true;").ok);
    g_signal_handler_disconnect(s.view(), after_shell);
    EXPECT_EQ(let_through, 0) << "a navigation got past the shell";
    gtk_widget_destroy(source);
    g_free(drag.uri);
    EXPECT_GT(drag.asked, 0) << "the view took no drop";

    EXPECT_STREQ(webkit_web_view_get_uri(s.view()), "app://localhost/index.html");
    const PageResult r = page_run(s.view(), "return [window.__unchanged, window.__over > 0];");
    EXPECT_EQ(r.value, Json::array({true, true})) << r.error;
}

// Addresses that begin as the page's own but name another host, or put the
// page's host before a user name, are other places: the view stays on the page,
// whether the program or the page's script asks.
TEST(ShellGuard, LookalikeAddressesLeaveThePageAsItWas) {
    const char* const lookalikes[] = {"app://localhost.evil/index.html", "app://localhost@x/",
                                      "app://localhostx/index.html",
                                      "app://localhost:80@x/index.html", "app://localhost"};
    OpenShell s;
    const auto on_page = [&] {
        const char* shown = webkit_web_view_get_uri(s.view());
        return shown && shown == PAGE;
    };
    ASSERT_TRUE(s.run("window.__unchanged = true; return true;").ok);
    for (const char* uri : lookalikes) {
        EXPECT_TRUE(refuses(s.view(), 1, [&] { webkit_web_view_load_uri(s.view(), uri); }))
            << uri << " was not refused";
        // The view names the asked address until the refusal reaches it.
        EXPECT_TRUE(spin_until(on_page)) << uri << ": " << webkit_web_view_get_uri(s.view());
    }
    for (const char* uri : lookalikes) {
        EXPECT_TRUE(refuses(
            s.view(), 1,
            [&] {
                ASSERT_TRUE(s.run("location.href = " + Json(uri).dump() + "; return true;").ok);
            }))
            << uri << " was not refused";
        EXPECT_TRUE(on_page()) << uri << ": " << webkit_web_view_get_uri(s.view());
    }
    EXPECT_EQ(s.run("return window.__unchanged === true;").value, true);
}

TEST(ShellGuard, ExportNamesReuseTheirFolder) {
    const fs::path dir = fresh_dir("export names");
    OpenShell s;
    const struct {
        const char* suggested;
        const char* filter;
        const char* shown;
    } names[] = {{"export", "bin", "export.bin"},
                 {"rapport", "html", "rapport.html"},
                 {"export.asm", "asm", "export.asm"}};
    for (const auto& n : names) {
        page_start(s.view(), "return await shell.dialog.save({defaultPath: '" +
                                 std::string(n.suggested) +
                                 "', filters: [{name: 'x', extensions: ['" + n.filter + "']}]});");
        GtkFileChooser* chooser = wait_for_chooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(suggested_name(chooser), n.shown);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        EXPECT_TRUE(page_wait(s.view()).value.is_null());
    }

    // "Save binaries" twice under the suggested name, as the page asks for it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        page_start(s.view(), R"(
            const path = await shell.dialog.save({defaultPath: 'export', filters: [{name: 'Export name', extensions: ['bin']}]});
            await shell.invoke('save_binaries_to_disk', {basePath: path, batData: [)" +
                                 std::to_string(round) +
                                 R"(], tilesData: [2], palData: [3]});
            return path;)");
        GtkFileChooser* chooser = wait_for_chooser();
        ASSERT_NE(chooser, nullptr);
        show_folder(chooser, dir);
        ASSERT_EQ(suggested_name(chooser), "export.bin");
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE(spin_until([] { return !chooser_shown(); }))
            << "the dialog did not return the suggested name";
        const PageResult saved = page_wait(s.view());
        ASSERT_TRUE(saved.ok) << saved.error;
        EXPECT_EQ(saved.value, (dir / "export.bin").string());
        EXPECT_EQ(file_text(dir / "export" / "export.bat"),
                  std::string(1, static_cast<char>(round)));
    }
    EXPECT_FALSE(fs::exists(dir / "export" / "export"));
    EXPECT_FALSE(fs::exists(dir / "export.bin"));
}

// GTK asks before replacing a file in a loop of its own, inside whatever loop
// accepted the chooser: the question is answered from inside that loop.
struct Confirmation {
    int response = GTK_RESPONSE_CANCEL;
    gint64 until = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    bool answered = false;
    std::string text;
};

// Answers the next message box within a minute with `response`.
std::shared_ptr<Confirmation> answer_confirmation(int response) {
    auto asked = std::make_shared<Confirmation>();
    asked->response = response;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) {
            Confirmation& asked = **static_cast<std::shared_ptr<Confirmation>*>(data);
            const auto boxes =
                mapped_windows([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
            if (boxes.empty())
                return g_get_monotonic_time() < asked.until ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            gchar* text = nullptr;
            g_object_get(boxes.front(), "text", &text, nullptr);
            asked.text = text ? text : "";
            g_free(text);
            asked.answered = true;
            gtk_dialog_response(GTK_DIALOG(boxes.front()), asked.response);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Confirmation>(asked),
        [](gpointer data) { delete static_cast<std::shared_ptr<Confirmation>*>(data); });
    return asked;
}

// A name typed without an extension gets the selected filter's; GTK's checks
// (a folder of that name, an existing file) then see the name with it.
TEST(ShellGuard, TypedNamesTakeTheSelectedFiltersExtension) {
    const fs::path dir = fresh_dir("typed names");
    fs::create_directories(dir / "catbin");  // left by an earlier export
    fs::create_directories(dir / "sub");
    const char* const bin = "[{name: 'Export name', extensions: ['bin']}]";
    const char* const assembly =
        "[{name: 'Assembly', extensions: ['asm', 'inc', 's']}, {name: 'Text', extensions: "
        "['txt']}]";
    const struct {
        const char* filters;
        int selected;
        const char* typed;
        const char* returned;
    } cases[] = {
        {bin, 0, "catbin", "catbin.bin"},     {bin, 0, "catbin.bin", "catbin.bin"},
        {bin, 0, "CATBIN.BIN", "CATBIN.BIN"}, {bin, 0, "cat.v2", "cat.v2"},
        {bin, 0, ".hidden", ".hidden.bin"},   {bin, 0, "sub/catbin", "sub/catbin.bin"},
        {assembly, 0, "out", "out.asm"},      {assembly, 0, "out.s", "out.s"},
        {assembly, 1, "notes", "notes.txt"},  {assembly, 1, "notes.asm", "notes.asm"},
        {"[]", -1, "plain", "plain"},
    };
    OpenShell s;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " under filter " + std::to_string(c.selected));
        page_start(s.view(), "return await shell.dialog.save({defaultPath: 'export', filters: " +
                                 std::string(c.filters) + "});");
        GtkFileChooser* chooser = wait_for_chooser();
        ASSERT_NE(chooser, nullptr);
        if (c.selected >= 0) {
            GSList* filters = gtk_file_chooser_list_filters(chooser);
            gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(g_slist_nth_data(
                                                     filters, static_cast<guint>(c.selected))));
            g_slist_free(filters);
        }
        answer_chooser(chooser, dir, c.typed);
        const PageResult chosen = page_wait(s.view());
        ASSERT_TRUE(chosen.ok) << chosen.error;
        EXPECT_EQ(chosen.value, (dir / c.returned).string());
    }

    // The overwrite confirmation asks about the name with its extension; refused,
    // the dialog stays open with that name.
    std::ofstream(dir / "out.asm") << "earlier";
    page_start(s.view(), "return await shell.dialog.save({defaultPath: 'export.asm', filters: " +
                             std::string(assembly) + "});");
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    for (const int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        SCOPED_TRACE(response);
        const auto asked = answer_confirmation(response);
        answer_chooser(chooser, dir, "out");
        ASSERT_TRUE(spin_until([&] { return asked->answered; })) << "no confirmation";
        EXPECT_NE(asked->text.find("out.asm"), std::string::npos) << asked->text;
        // GTK goes on from its question's answer before the loop that asked returns:
        // refused, the dialog is still open here (and asks again on the next round);
        // accepted, it answers the page and closes.
        x_round_trip();
        if (response == GTK_RESPONSE_ACCEPT) spin_until([] { return !chooser_shown(); });
        EXPECT_EQ(chooser_shown(), response == GTK_RESPONSE_CANCEL);
    }
    const PageResult replaced = page_wait(s.view());
    ASSERT_TRUE(replaced.ok) << replaced.error;
    EXPECT_EQ(replaced.value, (dir / "out.asm").string());

    // The project dialog follows the same rule, and the project is written there.
    page_start(s.view(), "return await shell.invoke('save_project', {content: 'p'});");
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    answer_chooser(chooser, dir, "mine");
    const PageResult project = page_wait(s.view());
    ASSERT_TRUE(project.ok) << project.error;
    EXPECT_EQ(project.value, (dir / "mine.tsq").string());
    EXPECT_EQ(file_text(dir / "mine.tsq"), "p");
    EXPECT_FALSE(fs::exists(dir / "mine"));
}

TEST(ShellGuard, MessageBoxesBearTheProgramsName) {
    OpenShell s;
    const struct {
        const char* call;
        int response;
        Json answer;
    } cases[] = {
        {"alert('Erreur lors du chargement du projet: x')", GTK_RESPONSE_OK, nullptr},
        {"confirm('Remplacer ?')", GTK_RESPONSE_OK, true},
        {"confirm('Remplacer ?')", GTK_RESPONSE_CANCEL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The box blocks the page's script: it opens after this call has returned.
        page_start(s.view(), "await new Promise(r => setTimeout(r, 50)); const v = " +
                                 std::string(c.call) + "; return v === undefined ? null : v;");
        GtkMessageDialog* box = wait_for_message_box();
        ASSERT_NE(box, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Tessaline II");
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        const std::string call = c.call;
        EXPECT_NE(call.find(text ? text : "?"), std::string::npos) << text;
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(box), c.response);
        const PageResult answered = page_wait(s.view());
        ASSERT_TRUE(answered.ok) << answered.error;
        if (c.answer.is_null())
            EXPECT_TRUE(answered.value.is_null() || answered.value == Json());
        else
            EXPECT_EQ(answered.value, c.answer);
    }
}

TEST(ShellGuard, PageComesBackWhenItsWebProcessIsKilledMidConversion) {
    const fs::path dir = fresh_dir("killed");
    save_photo(dir / "big.png", 3000, 2400);

    Json request = tess::testing_support::conversion_request((dir / "big.png").string(), 256, 256);
    request["ditherMode"] = "floyd";
    request["keepRatio"] = true;
    OpenShell s;
    page_start(s.view(), R"(
        window.__events = [];
        await shell.listen('conversion-progress', p => window.__events.push(p));
        return await shell.invoke('run_conversion', )" +
                             request.dump() + ");");
    ASSERT_TRUE(
        spin_until([&] { return s.run("return window.__events.length > 0;").value == true; }));
    const pid_t web_process = newest_web_process();
    ASSERT_GT(web_process, 0);
    ASSERT_EQ(::kill(web_process, SIGKILL), 0);

    // The page is shown again, fresh, and a new command is answered.
    ASSERT_TRUE(spin_until([&] {
        return !webkit_web_view_is_loading(s.view()) &&
               page_run(s.view(),
                        "return !!window.shell && document.readyState === 'complete' && "
                        "window.__events === undefined;",
                        2000)
                       .value == true;
    })) << "the page was not shown again";
    EXPECT_STREQ(webkit_web_view_get_uri(s.view()), "app://localhost/index.html");
    const PageResult r = s.run(std::string(SETTLED) + R"(
        const events = [];
        await shell.listen('conversion-progress', p => events.push(p));
        // The commands run one after another, and what each sends goes out in order:
        // an event of the lost page's conversion would come ahead of this reply.
        const after = await Promise.race([shell.invoke('save_project', {content: 5}).then(() => 'accepted', e => e),
            new Promise(r => setTimeout(() => r('no reply'), 100000))]);
        return {after, events};)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.value["after"].get<std::string>().find("`content`"), std::string::npos)
        << r.value["after"];
    // Nothing of the lost page's conversion reaches the new page.
    EXPECT_EQ(r.value["events"], Json::array());
}

}  // namespace

namespace {

// Closing from outside (the program's answer to SIGTERM) while a dialog is open:
// GTK's grab would keep the window, so the dialog is dismissed first.
TEST(ShellGuard, ClosingDismissesTheOpenDialogs) {
    for (const char* script : {
             "return await shell.dialog.save({defaultPath: 'export.asm'});",
             "await new Promise(r => setTimeout(r, 50)); return confirm('Remplacer ?');",
         }) {
        SCOPED_TRACE(script);
        OpenShell s;
        page_start(s.view(), script);
        ASSERT_TRUE(spin_until(
            [] { return !mapped_windows([](GtkWindow* w) { return GTK_IS_DIALOG(w); }).empty(); }));
        tess::close_shell(*s.shell);
        EXPECT_TRUE(spin_until([&] { return s.closed; })) << "the window stayed open";
        EXPECT_TRUE(mapped_windows([](GtkWindow* w) { return GTK_IS_DIALOG(w); }).empty());
        if (!s.closed) s.close();
    }
}

}  // namespace
