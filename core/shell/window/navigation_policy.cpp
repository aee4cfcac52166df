#include "shell/window/navigation_policy.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

#include "shell/window/page_schemes.hpp"

namespace tess {
namespace {

constexpr const char* REFUSED_COUNT = "tess-refused-navigations";

// The main frame shows the program's page and nothing else: a dropped file, a
// link or a script cannot take it elsewhere, and no window opens from it. Links
// reach the default handler through the page's own interception.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_page_address(uri)) return FALSE;
        std::fprintf(stderr, "shell: refused to leave the page for %s\n", uri ? uri : "(none)");
    }
    webkit_policy_decision_ignore(decision);
    g_object_set_data(G_OBJECT(view), REFUSED_COUNT,
                      GUINT_TO_POINTER(refused_navigations(view) + 1));
    return TRUE;
}

// WebKit's own menu offers Back, Forward, Stop and Reload, and a reload loses the
// user's work; the page opens its own menus from its contextmenu handlers.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;
}

}  // namespace

std::string page_uri(const WindowConfig& config) {
    return std::string(PAGE_ORIGIN) + "/" + config.url;
}

// "app://localhost/" and what lies under it; "app://localhost.example/" is not it.
bool is_page_address(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(PAGE_ORIGIN) + "/");
}

unsigned refused_navigations(WebKitWebView* view) {
    return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), REFUSED_COUNT));
}

void keep_view_on_the_page(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace tess
