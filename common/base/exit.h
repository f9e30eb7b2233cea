// The one way the daemon ends after start-up: flushes standard streams, ends
// the analysis service's process group when one was started, then _exit.
// Callable from any thread.
#pragma once

#include <sys/types.h>

namespace orveld {

// Records the process group of the supervised child (0 = none).
void SetChildProcessGroup(pid_t pgid);
pid_t ChildProcessGroup();

[[noreturn]] void ExitProcess(int status);

}  // namespace orveld
