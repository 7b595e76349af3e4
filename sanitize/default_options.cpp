// The sanitizer build's options, compiled into every program of that build (and only there).
// The end-to-end tests start the hub and its tools with a clean environment, so options given
// through ASAN_OPTIONS and the like would never reach them: each program carries its own. An
// option set in the environment still overrides the one given here.
//
// Every fault stops the process at once with a report on standard error (halt_on_error), so a
// test sees it as a failed or killed process; the suppression files next to this one name each
// report that is known and accepted, and why.
#ifndef HUB_SANITIZE_DIR
#error "HUB_SANITIZE_DIR names the folder of the suppression files"
#endif

#define HUB_SANITIZER_ENTRY extern "C" __attribute__((used, visibility("default"))) const char*

HUB_SANITIZER_ENTRY __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:"
         "check_initialization_order=1:print_suppressions=0";
}

HUB_SANITIZER_ENTRY __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:print_summary=1:"
         "suppressions=" HUB_SANITIZE_DIR "/ubsan.supp";
}

HUB_SANITIZER_ENTRY __lsan_default_options() {
  return "print_suppressions=0:suppressions=" HUB_SANITIZE_DIR "/lsan.supp";
}
