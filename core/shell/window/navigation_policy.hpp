// How the shell keeps a view on the program's page: every navigation of the main
// frame elsewhere is refused, no window opens from the page, and WebKit's own menu
// (whose Reload would lose the user's work) never shows.
#pragma once

#include <string>

#include "shell/window/app_context.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tess {

// The address of the window's page.
std::string page_uri(const WindowConfig& config);

// Whether `uri` is one of the program's own pages.
bool is_page_address(const char* uri);

// Refuses from now on whatever would take `view` away from the page.
void keep_view_on_the_page(WebKitWebView* view);

// How many navigations and new windows `view` has refused so far. A refusal
// leaves nothing else behind: this is how one can be told to have happened.
unsigned refused_navigations(WebKitWebView* view);

}  // namespace tess
