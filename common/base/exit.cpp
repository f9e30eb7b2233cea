#include "common/base/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace orveld {
namespace {
std::atomic<pid_t> g_child_pgid{0};
std::recursive_mutex g_start_mu;
}  // namespace

void SetChildProcessGroup(pid_t pgid) { g_child_pgid.store(pgid); }
pid_t ChildProcessGroup() { return g_child_pgid.load(); }

std::unique_lock<std::recursive_mutex> LockChildStart() {
  return std::unique_lock(g_start_mu);
}

void ExitProcess(int status) {
  fflush(stdout);
  fflush(stderr);
  std::lock_guard lock(g_start_mu);
  pid_t pgid = g_child_pgid.load();
  if (pgid > 0) ::kill(-pgid, SIGKILL);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check an address-sanitizer build makes at exit.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

}  // namespace orveld
