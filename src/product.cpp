// libIotSvr.so is assembled from the subsystem libraries; this unit only
// carries the library's identity.
extern "C" __attribute__((visibility("default"))) const char iot_library_name[] = "libIotSvr.so";

// The product installs its crash handler as soon as it is loaded; test binaries,
// which link the subsystems directly, install it only when a test asks.
extern "C" int setup_sigsegv(void);
__attribute__((constructor)) static void iot_on_load() { setup_sigsegv(); }
