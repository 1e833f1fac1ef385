/*
 * Keeps a non-owning pointer to the process's loop; main() aborts while it is null.
 */
#include "platform/event_loop.h"

#include <cstdlib>

namespace zq {
namespace {
EventLoop* g_mainLoop = nullptr;
}

EventLoop& EventLoop::main() {
  if (!g_mainLoop) std::abort();
  return *g_mainLoop;
}

void EventLoop::setMain(EventLoop* loop) { g_mainLoop = loop; }

}  // namespace zq
