// Crash record: "/iot/log/iot_seg.txt". The signal handler only uses
// async-signal-safe calls; everything it needs is prepared when it is installed.
#include <atomic>
#include <csignal>
#include <cstdint>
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
std::atomic<long> g_utc_offset{0};  // seconds east of UTC, taken when the record is prepared

// Appends to a bounded buffer without the C library's formatting (none of it
// is safe in a signal handler).
struct Out {
  char *p;
  size_t cap, n = 0;
  void put(const char *s) {
    while (*s && n + 1 < cap) p[n++] = *s++;
  }
  void num(long v, int width = 0, char pad = '0') {
    char d[24];
    int k = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      d[k++] = char('0' + u % 10);
      u /= 10;
    } while (u && k < 23);
    if (neg) d[k++] = '-';
    for (int i = k; i < width; ++i) put_char(pad);
    while (k > 0) put_char(d[--k]);
  }
  void put_char(char c) {
    if (n + 1 < cap) p[n++] = c;
  }
};

// The record header at local time now (the ctime() text): "\n--- <version>
// ---\n<Www Mmm dd hh:mm:ss yyyy>\n --- <seconds> \n". Signal-safe.
size_t make_header(char *out, size_t cap, int64_t now, long utc_offset) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t local = now + utc_offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  int64_t wday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  char name[4] = {};
  Out o{out, cap};
  o.put("\n--- " IOT_FIRMWARE_VERSION " ---\n");
  for (int i = 0; i < 3; ++i) name[i] = kDays[wday * 3 + i];
  o.put(name);
  o.put_char(' ');
  for (int i = 0; i < 3; ++i) name[i] = kMonths[(month - 1) * 3 + i];
  o.put(name);
  o.num(long(day), 3, ' ');
  o.put_char(' ');
  o.num(long(secs / 3600), 2);
  o.put_char(':');
  o.num(long(secs / 60 % 60), 2);
  o.put_char(':');
  o.num(long(secs % 60), 2);
  o.put_char(' ');
  o.num(long(year));
  o.put("\n --- ");
  o.num(long(now));
  o.put(" \n");
  out[o.n] = '\0';
  return o.n;
}

void put(int fd, const char *s) { plat::write_all_fd(fd, s, strlen(s), 0); }

void prepare_record() {
  std::string p = plat::path(kSegFile);
  snprintf(g_seg_path, sizeof g_seg_path, "%s", p.c_str());
  time_t now = plat::wall_time();
  struct tm tm{};
  localtime_r(&now, &tm);
  g_utc_offset = tm.tm_gmtoff;
}

void sigsegv_handler(int, siginfo_t *, void *) {
  int fd = g_seg_path[0] ? open(g_seg_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) {
    // Each line is one record entry; the entry line carries the header, with
    // the time of the crash (the service's clock, simulated sets included).
    char header[256];
    size_t len = make_header(header, sizeof header, int64_t(plat::wall_now().tv_sec), g_utc_offset.load());
    if (write(fd, header, len) < 0) {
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
  FILE *f = fopen(plat::path(kSegFile).c_str(), "ae");
  if (!f) return 0;
  if (header > 0) {
    char h[256];
    time_t now = plat::wall_time();
    struct tm tm{};
    localtime_r(&now, &tm);
    size_t len = make_header(h, sizeof h, int64_t(now), tm.tm_gmtoff);
    fwrite(h, 1, len, f);
  }
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  return fclose(f);
}

}  // extern "C"
