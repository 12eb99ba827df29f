// Process-wide settings a long-running server needs before it accepts connections (call once,
// from the thread that serves, before any worker starts), and the allocator calls that keep its
// memory near its idle size. The only place that speaks to the C library's allocator.
#pragma once

namespace quirevo {

// Raises the open-descriptor limit to the hard limit (thousands of idle clients each hold one),
// ignores SIGPIPE (a client that left must fail a write, not end the process) and caps the
// allocator's per-thread arenas, which otherwise keep freed memory of every worker apart.
void PrepareProcessForServing();

// Gives memory the allocator keeps after frees back to the system (where the C library can);
// for a quiet moment after a burst of requests. Safe on any thread.
void ReturnFreedMemory();

}  // namespace quirevo
