// Crash record: "/iot/log/iot_seg.txt". The signal handler only uses
// async-signal-safe calls; everything it needs is prepared when it is installed.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "iot/iot_svr.h"
#include "platform/platform.h"

namespace {
constexpr const char *kSegFile = "/iot/log/iot_seg.txt";

char g_seg_path[512];
char g_header[256];
size_t g_header_len;

void make_header(char *out, size_t cap, size_t *len) {
  time_t now = plat::wall_time();
  char when[32] = "";
  struct tm tm{};
  localtime_r(&now, &tm);
  asctime_r(&tm, when);  // same text as ctime(): ends with its own line break
  int n = snprintf(out, cap, "\n--- %s ---\n%s --- %ld \n", IOT_FIRMWARE_VERSION, when, long(now));
  *len = n < 0 ? 0 : (size_t(n) < cap ? size_t(n) : cap - 1);
}

void put(int fd, const char *s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

void prepare_record() {
  std::string p = plat::path(kSegFile);
  snprintf(g_seg_path, sizeof g_seg_path, "%s", p.c_str());
  make_header(g_header, sizeof g_header, &g_header_len);
}

void sigsegv_handler(int, siginfo_t *, void *) {
  int fd = g_seg_path[0] ? open(g_seg_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) {
    // Each line is one record entry; the entry line carries the header.
    if (write(fd, g_header, g_header_len) < 0) {
    }
    put(fd, "--- sigsegv_handler ---entry---\n");
    void *frames[20];
    int n = backtrace(frames, 20);
    backtrace_symbols_fd(frames, n, fd);
    put(fd, "--- sigsegv_handler ---end---\n");
    close(fd);
  }
  _exit(1);
}
}  // namespace

extern "C" {

IOT_API int setup_sigsegv(void) {
  // At load time the launcher has not chosen the root yet: take the path when it does.
  plat::on_root_change(prepare_record);
  if (plat::root_is_set()) prepare_record();
  // Load libgcc's unwinder now: backtrace() may otherwise allocate inside the handler.
  void *warm[2];
  backtrace(warm, 2);
  struct sigaction sa{};
  sa.sa_sigaction = sigsegv_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGSEGV, &sa, nullptr);
}

IOT_API int mlog_seg(int header, const char *fmt, ...) {
  FILE *f = fopen(plat::path(kSegFile).c_str(), "a");
  if (!f) return 0;
  if (header > 0) {
    char h[256];
    size_t len = 0;
    make_header(h, sizeof h, &len);
    fwrite(h, 1, len, f);
  }
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  return fclose(f);
}

}  // extern "C"
