#pragma once

// The process's standard descriptors 0, 1 and 2, as the library finds them.
//
// A program may be started with any of them closed (a launcher's `<&-`, `>&-`, `2>&-`). The
// kernel hands out the lowest free number, so the library's first descriptors (an event loop's
// epoll and wake-up descriptors) would land there: libuv refuses to close a descriptor at or
// below 2 and aborts the process at teardown, and the output writer would send the program's
// stdout lines into an epoll or pipe descriptor that never takes them. So, before the library
// or its kits make a descriptor of their own, each closed standard descriptor gets /dev/null,
// opened for reading and writing as daemons do. Which ones were closed is kept: the lines meant
// for such a stream are dropped and counted, never written anywhere.

namespace pyx::util {

// Opens /dev/null on each of 0, 1 and 2 that is closed. Runs once per process; later calls
// return at once. Called at library load and where the kits make their first descriptors (an
// event loop, the output writer), so that it comes first whichever part starts first. When
// /dev/null cannot be opened (no descriptor left, no /dev) the descriptor stays closed and the
// process goes on; its stream still counts as closed.
void GuardStandardDescriptors() noexcept;

// Whether `fd` is 1 or 2 (or 0) and was closed when the guard ran. Runs the guard first.
bool StandardDescriptorWasClosed(int fd) noexcept;

}  // namespace pyx::util
