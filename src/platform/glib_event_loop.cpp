#include "platform/glib_event_loop.h"

#include "support/clock.h"

#include <glib.h>

#include <chrono>
#include <cmath>

// GLib hands a task from the posting thread to the main loop under its context lock, a raw futex
// ThreadSanitizer cannot see. The hand-off is told to it explicitly: a release on the task when it
// is attached, an acquire where it runs or is destroyed (and a release after each run, for the
// thread that destroys it later).
#if defined(__SANITIZE_THREAD__)
#define ZQ_TSAN_HAND_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_TSAN_HAND_OFF 1
#endif
#endif
#ifdef ZQ_TSAN_HAND_OFF
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace zq {
namespace {

struct Task {
  std::function<void()> run;
};

void handedOver(Task* task) {
#ifdef ZQ_TSAN_HAND_OFF
  __tsan_release(task);
#endif
}

void takenOver(Task* task) {
#ifdef ZQ_TSAN_HAND_OFF
  __tsan_acquire(task);
#endif
}

// Runs the task; `kThen` says whether its source stays (a repeating timer) or goes.
template <gboolean kThen>
gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  takenOver(task);
  task->run();
  handedOver(task);
  return kThen;
}

void deleteTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  takenOver(task);
  delete task;
}

// The one place a task enters the default context; returns the source id.
guint attachTask(GSource* source, GSourceFunc run, std::function<void()> work) {
  auto* task = new Task{std::move(work)};
  g_source_set_callback(source, run, task, deleteTask);
  handedOver(task);
  guint sourceId = g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return sourceId;
}

guint milliseconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<guint>(std::min(seconds * 1000.0, 4.0e9));
}

}  // namespace

GlibEventLoop::GlibEventLoop() : mainThread_(std::this_thread::get_id()) {}

void GlibEventLoop::post(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attachTask(source, runTask<G_SOURCE_REMOVE>, std::move(task));
}

void GlibEventLoop::postDelayed(double seconds, std::function<void()> task) {
  attachTask(g_timeout_source_new(milliseconds(seconds)), runTask<G_SOURCE_REMOVE>, std::move(task));
}

TimerId GlibEventLoop::startRepeatingTimer(double seconds, std::function<void()> tick) {
  guint sourceId = attachTask(g_timeout_source_new(milliseconds(seconds)), runTask<G_SOURCE_CONTINUE>, std::move(tick));
  std::lock_guard<std::mutex> guard(timersMutex_);
  TimerId id = nextId_++;
  timers_[id] = sourceId;
  return id;
}

void GlibEventLoop::cancelTimer(TimerId id) {
  guint sourceId = 0;
  {
    std::lock_guard<std::mutex> guard(timersMutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    sourceId = it->second;
    timers_.erase(it);
  }
  GSource* source = g_main_context_find_source_by_id(g_main_context_default(), sourceId);
  if (source) g_source_destroy(source);
}

bool GlibEventLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

bool GlibEventLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  auto deadline = deadlineAfter(timeoutSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(g_main_context_default(), FALSE)) g_usleep(1000);
  }
  return true;
}

}  // namespace zq
