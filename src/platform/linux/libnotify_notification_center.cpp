/*
 * Shows notifications from a worker thread that runs a GLib main loop on a private context. Both
 * initialize and post wrap their work in a task and return without waiting for it;
 * runOnServiceThread starts the thread on first use and queues the task on its context. The
 * outcome of a post comes back through its callback, which runs on the worker thread and not on
 * the caller's.
 */
#include "platform/linux/libnotify_notification_center.h"

#include "support/text_escape.h"

#include <libnotify/notify.h>

#include <cstring>
#include <memory>

namespace zq {
namespace {

// A server with "body-markup" reads the body as markup, so plain text must be escaped for it; one
// without shows markup as it is. The summary is plain text for every server.
bool serverReadsBodyMarkup() {
  // Asked anew for each post, so a replaced notification server is judged by its own abilities. An
  // empty list, as after a failed query, counts as no markup.
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap; cap = cap->next) {
    if (cap->data && std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

LibnotifyNotificationCenter::LibnotifyNotificationCenter(std::string appName, std::string desktopEntry)
    : appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)) {}

LibnotifyNotificationCenter::~LibnotifyNotificationCenter() {
  // No task was ever queued, so the loop and context do not exist either.
  if (!thread_.joinable()) return;
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LibnotifyNotificationCenter::runOnServiceThread(std::function<void()> task) {
  // The context is created here and not in the thread, so the first task can be queued before the
  // thread has begun to run.
  std::call_once(started_, [this] {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      // libnotify's D-Bus proxy delivers its signals to the context current at its creation.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  });
  using Task = std::function<void()>;
  // Called from another thread, this adds a source to the context and wakes its loop. The task
  // lives on the heap until GLib drops the source, and the last argument then deletes it.
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

void LibnotifyNotificationCenter::ensureInitialised() {
  // post checks this too, so it works without an earlier initialize.
  if (!notify_is_initted()) notify_init(appName_.c_str());
}

void LibnotifyNotificationCenter::initialize() {
  runOnServiceThread([this] { ensureInitialised(); });
}

void LibnotifyNotificationCenter::post(const std::string& title, const std::string& body,
                                       std::function<void(bool)> done) {
  // The strings are captured by value because the caller's may be gone when the task runs.
  runOnServiceThread([this, title, body, done = std::move(done)] {
    ensureInitialised();
    const std::string shownBody = serverReadsBodyMarkup() ? escapeMarkupText(body) : body;
    NotifyNotification* notification = notify_notification_new(title.c_str(), shownBody.c_str(), nullptr);
    notify_notification_set_hint(notification, "desktop-entry", g_variant_new_string(desktopEntry_.c_str()));
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string("message-new-instant"));
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    if (error) g_error_free(error);
    g_object_unref(notification);
    if (done) done(shown);
  });
}

}  // namespace zq
