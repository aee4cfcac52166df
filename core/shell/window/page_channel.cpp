/*
 * Carries messages between a window's page and the native side. A script message posted on the
 * "shell" handler is dropped unless the view is on a program page, then read and checked against
 * the window's token; "invoke" messages are queued as commands through deliver_in_order, and every
 * other message goes to run_facility. Replies and events are built as JSON text and passed to a
 * page function by deliver, which runs on the main thread; deliver_later and broadcast_event move
 * there through on_main_thread and first check that the page or shell still exists.
 */
#include "shell/window/page_channel.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <mutex>

#include "engine/utf8_text.hpp"
#include "shell/args_json.hpp"
#include "shell/page_message.hpp"
#include "shell/window/file_chooser.hpp"
#include "shell/window/navigation_policy.hpp"
#include "shell/window/page_facilities.hpp"
#include "shell/window/work_queues.hpp"

namespace tess {
namespace {

using OJson = nlohmann::ordered_json;

// The signal detail and the handler registration both use this name, so they must stay the same
// string.
constexpr const char* MESSAGE_CHANNEL = "shell";

// value_json is spliced in as it is, so it must already be JSON text: id 7, ok true and "null"
// give {"type":"reply","id":7,"ok":true,"value":null}, and a failure puts it under "error".
std::string reply_message(const Json& id, bool ok, const std::string& value_json) {
    return "{\"type\":\"reply\",\"id\":" + id.dump() +
           ",\"ok\":" + (ok ? "true,\"value\":" : "false,\"error\":") + value_json + "}";
}

// The arguments are moved, never copied: a copy of a deep value recurses.
void handle_invoke(Shell& shell, ShellWindowRecord& record, PageMessage message) {
    // The queued work holds a page reference rather than the record, because the record may be
    // gone by the time the command runs.
    deliver_in_order([page = page_ref(shell, record), id = std::move(message.id),
                      name = std::move(message.command), args = std::move(message.args)] {
        const auto shell = page.shell.lock();
        // A request of a page that is gone is dropped before it runs.
        if (!shell || !page.current()) return;
        // Every copy of the reply callback shares this flag, so only the first answer reaches the
        // page, even if a handler replies twice or replies and then returns false.
        auto replied = std::make_shared<std::once_flag>();
        ReplyChannel reply = [page, id, replied](CommandOutcome out) {
            std::call_once(*replied, [&] {
                // deliver_later lets a handler reply from any thread, and the page receives the
                // reply only if the window still shows it.
                deliver_later(page, out.ok ? reply_ok(id, out.text) : reply_error(id, out.text));
            });
        };
        // The copy's emit is wrapped so that events sent after the page has changed go nowhere;
        // the shell's own handle is left as it was.
        AppHandle app = shell->app;
        app.emit = [page, emit = shell->app.emit](std::string_view event,
                                                  const std::string& payload) {
            if (page.current()) emit(event, payload);
        };
        // With no handler, or one that returns false, the page still gets an error reply for its
        // id.
        const bool handled =
            shell->builder.handler && shell->builder.handler(app, name, args, reply);
        if (!handled) reply({false, unknown_command_text(name)});
    });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* record = static_cast<ShellWindowRecord*>(data);
    Shell* shell = shell_of(*record);
    // A record whose shell is gone or whose view is unset ignores messages.
    if (!shell || !record->view) return;
    // Pages from elsewhere get no shell, even if the view was navigated to them.
    if (!is_page_address(webkit_web_view_get_uri(record->view))) {
        std::fprintf(stderr, "shell: refused a message from %s\n",
                     webkit_web_view_get_uri(record->view));
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    // Only a string value is read; any other value leaves text empty, and read_page_message then
    // judges that.
    if (jsc_value_is_string(value)) {
        gchar* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    auto read = read_page_message(text, record->token);
    text = std::string();
    if (!read) {
        const PageMessageRefusal& refusal = read.error();
        // Without an id the refusal cannot be answered, so it is only logged; with an id the page
        // gets the reason as an error reply.
        if (!refusal.id) {
            std::fprintf(stderr, "shell: refused a message: %s\n", refusal.reason.c_str());
            return;
        }
        std::fputs("shell: refused a malformed message\n", stderr);
        deliver(record->view, reply_error(*refusal.id, refusal.reason));
        return;
    }
    PageMessage& message = *read;
    if (message.type == "invoke") {
        handle_invoke(*shell, *record, std::move(message));
        return;
    }
    run_facility(*shell, *record, message);
}

}  // namespace

// The page's one entry point; the message travels as an argument, never as code.
void deliver(WebKitWebView* view, const std::string& message_json) {
    // The message is passed as the argument "message" and parsed with JSON.parse, so its text is
    // never run as script. The call sets no callback, and if __shellDeliver is not defined yet the
    // message is dropped.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // GVariant strings must be valid UTF-8, so invalid bytes are replaced first.
    const std::string text =
        g_utf8_validate(message_json.data(), static_cast<gssize>(message_json.size()), nullptr)
            ? message_json
            : utf8_lossy(message_json);
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__shellDeliver) window.__shellDeliver(JSON.parse(message));", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string reply_ok(const Json& id, const std::string& value_json) {
    return reply_message(id, true, value_json);
}
std::string reply_error(const Json& id, const std::string& error) {
    // Unlike the value of reply_ok, the error text is JSON-encoded here.
    return reply_message(id, false, to_json_text(OJson(error)));
}

// Hands `message` to `page` if that window still shows it.
void deliver_later(const PageRef& page, std::string message) {
    on_main_thread([page, message = std::move(message)] {
        if (record_of(page)) deliver(page.view, message);
    });
}

void broadcast_event(const std::weak_ptr<Shell>& weak, std::string_view event,
                     const std::string& payload_json) {
    // The event name is JSON-encoded and the payload is spliced as given: event "saved" with
    // payload {} gives {"type":"event","event":"saved","payload":{}}.
    std::string message =
        "{\"type\":\"event\",\"event\":" + to_json_text(OJson(std::string(event))) +
        ",\"payload\":" + payload_json + "}";
    on_main_thread([weak, message = std::move(message)] {
        if (const auto shell = weak.lock())
            for (auto& w : shell->windows)
                if (w->view) deliver(w->view, message);
    });
}

// The record's address is the signal data, so the record must outlive this connection.
void open_message_channel(WebKitUserContentManager* content, ShellWindowRecord& record) {
    g_signal_connect(content, (std::string("script-message-received::") + MESSAGE_CHANNEL).c_str(),
                     G_CALLBACK(on_script_message), &record);
    webkit_user_content_manager_register_script_message_handler(content, MESSAGE_CHANNEL);
}

}  // namespace tess
