// The one way the daemon ends after start-up: flushes standard streams, ends
// the analysis service's process group when one was started, then _exit.
// Callable from any thread.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace orveld {

// Records the process group of the supervised child (0 = none).
void SetChildProcessGroup(pid_t pgid);
pid_t ChildProcessGroup();

// Held while the child is spawned and its group recorded. ExitProcess takes
// it too, so an exit from another thread waits and ends a child that already
// runs. Recursive: a failure during the start may itself end the process.
std::unique_lock<std::recursive_mutex> LockChildStart();

[[noreturn]] void ExitProcess(int status);

}  // namespace orveld
