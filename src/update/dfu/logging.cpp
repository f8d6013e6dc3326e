// The transfer's own log: errors always (error stream and the SDK log, so the
// reason of a failed update is in the unit's log files), information by level.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/iot_log.h"
#include "platform/platform.h"
#include "update/dfu/dfu.h"

#include <cstring>
#include <mutex>

namespace {
std::atomic<int> g_level{0};
std::mutex g_last_mu;
std::string g_last;  // the last error, for hosts that print the reason

std::string format(const char *fmt, va_list ap) {
  char small[1024];
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(small, sizeof small, fmt, cp);
  va_end(cp);
  if (n < 0) return {};
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string big(size_t(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(size_t(n));
  return big;
}

void info(int level, const char *fmt, va_list ap) {
  if (g_level.load() < level) return;
  plat::console_write(plat::Stream::kOut, format(fmt, ap) + "\n");
}
}  // namespace

extern "C" {

IOT_API void logger_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = format(fmt, ap);
  va_end(ap);
  plat::console_write(plat::Stream::kErr, s + "\n");
  {
    std::lock_guard<std::mutex> g(g_last_mu);
    g_last = s;
  }
  keste_log(MLOG_ERROR, "DFU: %s\n", s.c_str());
}

#define DFU_INFO(n)                           \
  IOT_API void logger_info_##n(const char *fmt, ...) { \
    va_list ap;                               \
    va_start(ap, fmt);                        \
    info(n, fmt, ap);                         \
    va_end(ap);                               \
  }
DFU_INFO(1)
DFU_INFO(2)
DFU_INFO(3)
#undef DFU_INFO

IOT_API void logger_set_info_level(int level) { g_level.store(level); }
IOT_API int logger_get_info_level(void) { return g_level.load(); }

IOT_API void dfu_clear_last_error(void) {
  std::lock_guard<std::mutex> g(g_last_mu);
  g_last.clear();
}

IOT_API int dfu_last_error(char *buf, int capacity) {
  if (!buf || capacity <= 0) return 0;
  std::lock_guard<std::mutex> g(g_last_mu);
  size_t n = g_last.size() < size_t(capacity - 1) ? g_last.size() : size_t(capacity - 1);
  memcpy(buf, g_last.data(), n);
  buf[n] = '\0';
  return int(n);
}

}  // extern "C"
