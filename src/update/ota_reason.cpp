#include "update/ota_reason.h"

#include <cstdarg>
#include <cstdio>

namespace ota {
namespace {
thread_local std::string t_reason;
}

void set_reason(const char *fmt, ...) {
  if (!t_reason.empty()) return;
  char buf[200];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) t_reason.assign(buf);
}

std::string take_reason() {
  std::string r;
  r.swap(t_reason);
  return r;
}

}  // namespace ota
