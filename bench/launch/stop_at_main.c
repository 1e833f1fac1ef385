// Preloaded by to_main.sh: notes CLOCK_MONOTONIC when the C library is about to call main (every
// shared object loaded, relocated and initialised) and exits there.
#define _GNU_SOURCE
#include <stdio.h>
#include <time.h>
#include <unistd.h>
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("%.6f\n", now.tv_sec + now.tv_nsec / 1e9);
  fflush(stdout);
  _exit(0);
}
