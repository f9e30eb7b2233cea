// Linked into every executable of a sanitizer build: the runtime defaults
// (stop at the first report, with its stack; skip only what tests/*.supp
// lists) and the one interceptor this toolchain's ThreadSanitizer lacks.
// Options in the environment still apply on top of the defaults.

#define ORVELD_SANITIZER_DEFAULT extern "C" __attribute__((visibility("default"), used)) const char*

#if defined(__SANITIZE_ADDRESS__)
ORVELD_SANITIZER_DEFAULT __asan_default_options() { return "halt_on_error=1:detect_leaks=1"; }
ORVELD_SANITIZER_DEFAULT __lsan_default_options() {
  return "suppressions=" ORVELD_SUPPRESSIONS_DIR "/lsan.supp";
}
#endif

#if defined(__SANITIZE_THREAD__)
ORVELD_SANITIZER_DEFAULT __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" ORVELD_SUPPRESSIONS_DIR
         "/tsan.supp";
}
#endif

// Read only when the undefined-behaviour runtime is linked.
ORVELD_SANITIZER_DEFAULT __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

#if defined(__SANITIZE_THREAD__)
#include <pthread.h>
#include <errno.h>
#include <time.h>

// std::timed_mutex waits on the steady clock with pthread_mutex_clocklock,
// which this ThreadSanitizer does not intercept: it would miss every lock so
// taken and report the unlock. The wait goes to pthread_mutex_timedlock, which
// it sees, with the deadline moved to the real-time clock.
extern "C" __attribute__((visibility("default"))) int pthread_mutex_clocklock(
    pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  timespec now{}, real{};
  if (clock_gettime(clock, &now) != 0) return EINVAL;
  clock_gettime(CLOCK_REALTIME, &real);
  constexpr long long kSecond = 1'000'000'000;
  long long left = (deadline->tv_sec - now.tv_sec) * kSecond + (deadline->tv_nsec - now.tv_nsec);
  long long at = real.tv_nsec + (left > 0 ? left : 0);
  real.tv_sec += at / kSecond;
  real.tv_nsec = at % kSecond;
  return pthread_mutex_timedlock(mutex, &real);
}
#endif
