// What iotsvr --dfu and bledfu share: the library's DFU entry points found
// with dlsym, and the progress and result lines they print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <dlfcn.h>

namespace dfuhost {

struct Entry {
  int (*update)(const char *, const char *) = nullptr;  // uart_mcu_update
  void (*set_progress)(void (*)(int, int, uint32_t, uint32_t, int)) = nullptr;
  int (*last_error)(char *, int) = nullptr;
  void (*set_level)(int) = nullptr;
  bool ok() const { return update && set_progress && last_error && set_level; }
};

inline Entry find(void *lib) {
  Entry e;
  e.update = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(lib, "uart_mcu_update"));
  e.set_progress = reinterpret_cast<void (*)(void (*)(int, int, uint32_t, uint32_t, int))>(dlsym(lib, "dfu_set_progress_cb"));
  e.last_error = reinterpret_cast<int (*)(char *, int)>(dlsym(lib, "dfu_last_error"));
  e.set_level = reinterpret_cast<void (*)(int)>(dlsym(lib, "logger_set_info_level"));
  return e;
}

inline const char *kind_name(int k) {
  switch (k) {
    case 1: return "application";
    case 2: return "bootloader";
    case 3: return "softdevice";
    case 4: return "softdevice+bootloader";
    default: return "image";
  }
}

// "<tool>: dfu application: init packet sent" / "...: object 3, 12288/53624 bytes (22%)"
inline const char *g_tool = "dfu";
inline void progress(int kind, int init, uint32_t done, uint32_t total, int objects) {
  if (init) fprintf(stdout, "%s: dfu %s: init packet sent (object %d)\n", g_tool, kind_name(kind), objects);
  else
    fprintf(stdout, "%s: dfu %s: object %d, %u/%u bytes (%u%%)\n", g_tool, kind_name(kind), objects, done, total,
            total ? unsigned(uint64_t(done) * 100 / total) : 0u);
  fflush(stdout);
}

// Runs the update and prints its result with the reason; returns the DFU result.
inline int run(const Entry &e, const char *tool, const std::string &port, const std::string &package, int level) {
  g_tool = tool;
  e.set_level(level);
  e.set_progress(progress);
  fprintf(stdout, "%s: dfu of %s over /dev/%s\n", tool, package.c_str(), port.c_str());
  fflush(stdout);
  int r = e.update(port.c_str(), package.c_str());
  e.set_progress(nullptr);
  char why[256] = {};
  e.last_error(why, int(sizeof why));
  if (r == 0) fprintf(stdout, "%s: dfu result 0: done\n", tool);
  else fprintf(stdout, "%s: dfu result %d: %s\n", tool, r, why[0] ? why : "failed");
  fflush(stdout);
  return r;
}

}  // namespace dfuhost
