#include "platform/glib_event_loop.h"

#include <glib.h>

#include <chrono>
#include <cmath>

namespace zq {
namespace {

struct Task {
  std::function<void()> run;
};

gboolean runOnce(gpointer data) {
  auto* task = static_cast<Task*>(data);
  task->run();
  return G_SOURCE_REMOVE;
}

gboolean runRepeating(gpointer data) {
  static_cast<Task*>(data)->run();
  return G_SOURCE_CONTINUE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

guint milliseconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<guint>(std::min(seconds * 1000.0, 4.0e9));
}

}  // namespace

GlibEventLoop::GlibEventLoop() : mainThread_(std::this_thread::get_id()) {}

void GlibEventLoop::post(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Task{std::move(task)}, deleteTask);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GlibEventLoop::postDelayed(double seconds, std::function<void()> task) {
  GSource* source = g_timeout_source_new(milliseconds(seconds));
  g_source_set_callback(source, runOnce, new Task{std::move(task)}, deleteTask);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

TimerId GlibEventLoop::startRepeatingTimer(double seconds, std::function<void()> tick) {
  GSource* source = g_timeout_source_new(milliseconds(seconds));
  g_source_set_callback(source, runRepeating, new Task{std::move(tick)}, deleteTask);
  guint sourceId = g_source_attach(source, g_main_context_default());
  g_source_unref(source);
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
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeoutSeconds));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(g_main_context_default(), FALSE)) g_usleep(1000);
  }
  return true;
}

}  // namespace zq
