// The message channel between a window's page and the native side: requests come
// as JSON through one script message handler and count only with the window's
// token; replies and events go back as JSON values handed to a page function,
// never spliced into script text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/commands.hpp"
#include "shell/window/shell_records.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tess {

// Main thread: hands `message_json` to the page of `view`.
void deliver(WebKitWebView* view, const std::string& message_json);

// Any thread: hands `message` to `page` if that window still shows it.
void deliver_later(const PageRef& page, std::string message);

std::string reply_ok(const Json& id, const std::string& value_json);
std::string reply_error(const Json& id, const std::string& error);

// Any thread: sends the event to every window of the shell.
void broadcast_event(const std::weak_ptr<Shell>& weak, std::string_view event,
                     const std::string& payload_json);

// Delivers what the page of `record` posts on the channel to the shell.
void open_message_channel(WebKitUserContentManager* content, ShellWindowRecord& record);

}  // namespace tess
