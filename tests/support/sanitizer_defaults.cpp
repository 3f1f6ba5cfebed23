// Built into every test executable. The system library libspdlog.so is not
// instrumented, so ThreadSanitizer cannot see the atomic reference count by
// which the logging worker hands the last use of a logger back to the thread
// that destroys it at shutdown: that report is a false one.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:spdlog::logger::~logger\n";
}
#endif
