// Runtime defaults of the sanitizer builds, linked into every executable:
// stop at the first report, with its stack, and skip only the reports listed
// in tests/*.supp. Options in the environment still apply on top.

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
