#include "server/process_limits.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

namespace quirevo {

void PrepareProcessForServing() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // The hard limit can be "unlimited"; select() is never used, so any count works, but a
    // million is far past what a local server meets.
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? (1 << 20) : files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Called at start, before any other thread runs.
  ::signal(SIGPIPE, SIG_IGN);  // NOLINT(concurrency-mt-unsafe)
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 4);  // NOLINT(concurrency-mt-unsafe)
#endif
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace quirevo
