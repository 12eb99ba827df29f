// Process-wide settings a long-running server needs before it accepts connections. Call once,
// from the thread that serves, before any worker starts.
#pragma once

namespace quirevo {

// Raises the open-descriptor limit to the hard limit (thousands of idle clients each hold one),
// ignores SIGPIPE (a client that left must fail a write, not end the process) and caps the
// allocator's per-thread arenas, which otherwise keep freed memory of every worker apart.
void PrepareProcessForServing();

}  // namespace quirevo
