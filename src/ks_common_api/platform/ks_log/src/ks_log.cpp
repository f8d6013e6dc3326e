// The layer's log hook: silent until the host sets a level and a callback.
#include <cstdarg>
#include <cstdio>

#include "ks_common_api/ks_internal.h"

namespace {
// Longest line text in characters; the added line feed and terminator come on top, so the buffer
// holds 1026 bytes.
constexpr int kMaxLine = 1024;
}

extern "C" {

// Returns the live settings in the shared state, not a copy. No lock is taken here, so a writer
// must hold log_mu, as KS_OL_Liblog_Level_Set does.
IOT_API st_ks_lib_log *log_configure(void) { return &ks::state().log; }

IOT_API int KS_OL_Liblog_Level_Set(KS_OL_LOG_LEVEL level, KS_Liblog_CB callback) {
  std::lock_guard<std::mutex> g(ks::state().log_mu);
  st_ks_lib_log *cfg = log_configure();
  cfg->level = level;
  cfg->callback = callback;
  return 0;
}

IOT_API void ks_ol_log(KS_OL_LOG_LEVEL level, const char *file, const char *function, int line, const char *format,
                       ...) {
  KS_OL_LOG_LEVEL configured;
  KS_Liblog_CB cb;
  {
    // Level and callback are copied as a pair under the lock and used after its release, so a
    // callback that logs or changes the level does not deadlock.
    ks::State &s = ks::state();
    std::lock_guard<std::mutex> g(s.log_mu);
    configured = s.log.level;
    cb = s.log.callback;
  }
  unsigned lv = static_cast<unsigned>(level), cf = static_cast<unsigned>(configured);
  // All bits of the level must be in the mask: with mask 6, level 2 passes and level 3 is dropped.
  if (!cb || (lv & cf) != lv) return;
  const char *base = "";
  if (file) {
    base = file;
    for (const char *p = file; *p; ++p)
      if (*p == '/' || *p == '\\') base = p + 1;
  }
  char text[kMaxLine + 2];
  int n = std::snprintf(text, kMaxLine + 1, "[%s]%s|%03d::", base, function ? function : "", line);
  if (n < 0) return;
  // snprintf returns the length it wanted, which can exceed what it wrote.
  if (n > kMaxLine) n = kMaxLine;
  if (n < kMaxLine && format) {
    va_list ap;
    va_start(ap, format);
    int m = std::vsnprintf(text + n, static_cast<size_t>(kMaxLine + 1 - n), format, ap);
    va_end(ap);
    if (m > 0) n = n + m > kMaxLine ? kMaxLine : n + m;
  }
  text[n] = '\n';
  text[n + 1] = '\0';
  cb(static_cast<KS_OL_LOG_LEVEL>(lv & cf), text);
}

}  // extern "C"
