#include "shell/window/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "engine/file_io.hpp"
#include "shell/window/webview_shell.hpp"

namespace tess {
namespace {

constexpr int STARTUP_FAILURE = 101;
constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

[[noreturn]] void fail_startup(const std::string& message) {
    std::fprintf(stderr, "tessaline: %s\n", message.c_str());
    std::fflush(stderr);
    std::exit(STARTUP_FAILURE);
}

struct ContextJob {
    std::expected<AppContext, std::string> context = std::unexpected(std::string("not built"));
};

void* build_context_on_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_app_context();
    } catch (const std::exception& e) {
        job->context = std::unexpected(std::string(e.what()));
    }
    return nullptr;
}

// Building the context may recurse through the configuration's JSON: it gets a
// known stack, whatever the main thread's is.
AppContext build_context_with_large_stack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    ContextJob job;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context_on_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fail_startup("fatal error: unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_join(thread, nullptr);
    if (!job.context)
        fail_startup("creating the application context failed: " + job.context.error());
    return std::move(*job.context);
}

gboolean close_windows_on_signal(gpointer data) {
    auto* shell = static_cast<std::shared_ptr<Shell>*>(data);
    // Closing goes through the ordinary path, so the window state is saved; an
    // open dialog does not hold it back.
    close_shell(**shell);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run() {
    ShellBuilder builder = default_shell_builder();
    builder.facilities.push_back(Facility::file_dialogs);
    builder.facilities.push_back(Facility::file_access);
    builder.facilities.push_back(Facility::opener);
    builder.facilities.push_back(Facility::window_state);
    builder.handler = dispatch_command;

    // Lives until the process ends: the web context's scheme handlers point into it.
    static AppContext context = build_context_with_large_stack();

    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        fail_startup("fatal error while running the application: cannot open the display");

    static std::shared_ptr<Shell> shell = open_shell(builder, context, [] { gtk_main_quit(); });
    if (!shell_window(*shell))
        fail_startup("fatal error while running the application: no window was created");
    g_unix_signal_add(SIGTERM, close_windows_on_signal, &shell);
    g_unix_signal_add(SIGINT, close_windows_on_signal, &shell);
    gtk_main();
    return 0;
}

}  // namespace tess
