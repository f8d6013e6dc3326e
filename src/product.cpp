// libIotSvr.so is assembled from the subsystem libraries; this unit only
// carries the library's identity.
extern "C" __attribute__((visibility("default"))) const char iot_library_name[] = "libIotSvr.so";
