// Deliberately racy, built only for the ThreadSanitizer stage of tools/test.sh, which must fail on
// it: proof that the stage's options and suppressions still let a race in our code through. A
// worker posts a task to the main loop and then writes a value the task reads. Posting orders
// what the worker did before the post, not after it, so the hand-off annotations must not hide it.
#include "platform/glib_event_loop.h"

#include <cstdio>
#include <thread>

int main() {
  zq::GlibEventLoop loop;
  int shared = 0;  // written by the worker, read by the task: no lock, on purpose
  int seen = -1;
  std::thread worker([&] {
    loop.post([&] { seen = shared; });
    shared = 1;
  });
  bool ran = zq::GlibEventLoop::runUntil([&] { return seen != -1; }, 10);
  worker.join();
  std::printf("task ran: %s, saw %d\n", ran ? "yes" : "no", seen);
  return ran ? 0 : 1;
}
