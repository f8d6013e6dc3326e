// The service log (mlog, "IOT-") and the SDK log (keste_log, "SDK-"): one
// entry is appended to the hour file of the local day, or printed, with a
// single write so entries from several threads only meet at entry boundaries.
// Console-only output (dmsg, dhex and their SDK twins) lives here as well.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/instance.h"
#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "platform/platform.h"

namespace {

// Entries and hex dumps for the two logs share one path: an entry point picks its Channel,
// enabled() filters by level and type, and the whole text is built in memory before it goes to the
// console or the hour file in one call. The shared state here is each channel's level and type,
// held in atomics so they can change while other threads log. The console-only helpers bypass the
// channels, so no level or type mutes them. Day directories and hour files take their names from
// format_day, so the day getters and the writer agree.
enum : int { kTypeOff = 0, kTypeFile = 2 };

struct Channel {
  const char *tag;
  bool sync_after;  // the SDK log flushes the file systems after every entry
  std::atomic<unsigned> level;
  std::atomic<int> type;
};

struct LogState {
  // The service log prints to the console until start-up switches it to the files.
  Channel iot{"IOT", false, {2}, {1}};
  Channel sdk{"SDK", true, {0}, {0}};
};

core::Instance<LogState> &logs_instance() {
  static auto *i = new core::Instance<LogState>;  // never destroyed: threads may log during exit
  return *i;
}
LogState &logs() { return logs_instance().get(); }

constexpr char kDash35[] = "-----------------------------------\r\n";
constexpr char kDash31[] = "-------------------------------\r\n";

std::string vformat(const char *fmt, va_list ap) {
  char small[512];
  va_list ap2;
  // The first vsnprintf consumes ap, so the second pass for long texts needs its own copy, ended
  // on every return path.
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  // A text of 511 characters still fits with its terminator; one of 512 takes the second pass,
  // where the extra byte for the terminator is trimmed off afterwards.
  if (size_t(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, size_t(n));
  }
  std::string big(size_t(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(size_t(n));
  return big;
}

// Level 0 at time 1700000000 on the service log gives "IOT-ERROR-1700000000- "; level 3 and above
// carry no level name, as in "IOT-1700000000- ".
std::string prefix(const Channel &ch, unsigned level, time_t now) {
  static const char *const kTags[] = {"-ERROR", "-DEBUG", "-TRACE"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s%s-%lld- ", ch.tag, level < 3 ? kTags[level] : "", (long long)now);
  return buf;
}

bool local_day(time_t t, struct tm *tm) { return plat::local_time(t, tm); }

// "/iot/log/YYYYMMDD" or "YYYYMMDD"; false when the text does not fit.
bool format_day(const struct tm &tm, bool with_root, char *buf, size_t size) {
  int n = with_root ? snprintf(buf, size, "%s/%04d%02d%02d", core::kLogRoot, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)
                    : snprintf(buf, size, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // snprintf returns the length it wanted, so a result equal to size already means a cut text,
  // which is cleared rather than passed on as a wrong day.
  if (n < 0 || size_t(n) >= size) {
    if (size) buf[0] = '\0';
    return false;
  }
  return true;
}

// Counts days back from now, so 1 is yesterday and a negative number lies ahead. The caller's
// buffer must hold IOT_LOG_DIR_LEN or IOT_LOG_DATE_LEN bytes; the result is the text length, or 0
// with an empty text on failure.
int day_text(char *buf, int days, bool with_root) {
  if (!buf) return 0;
  struct tm tm;
  // Widened to 64 bits before multiplying, since 86400 times a large day count overflows an int.
  time_t t = time_t(int64_t(plat::wall_time()) - int64_t(86400) * days);
  size_t size = with_root ? IOT_LOG_DIR_LEN : IOT_LOG_DATE_LEN;
  if (!local_day(t, &tm) || !format_day(tm, with_root, buf, size)) {
    buf[0] = '\0';
    return 0;
  }
  return int(strlen(buf));
}

// Appends to the hour file of `now`, creating the day directory when missing.
// A symbolic link in place of the hour file is never followed.
bool append_to_hour_file(time_t now, const std::string &text) {
  std::string svc = core::log_hour_file(now);
  if (svc.empty()) return false;
  std::string real = plat::path(svc);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(real.c_str(), kFlags, 0644);
  // Directories are made only after the open reports a missing path, so ordinary entries skip that
  // work. iot_mkdirs gets the service path, not real, because it applies plat::path itself.
  if (fd < 0 && errno == ENOENT) {
    iot_mkdirs(svc.substr(0, svc.rfind('/')).c_str());
    fd = ::open(real.c_str(), kFlags, 0644);
  }
  if (fd < 0) return false;
  bool ok = plat::write_all_fd(fd, text.data(), text.size());
  ::close(fd);
  return ok;
}

// Lower numbers are more urgent: a channel at level 2 passes 0, 1 and 2.
bool enabled(const Channel &ch, unsigned level) {
  return level <= ch.level.load(std::memory_order_relaxed) && ch.type.load(std::memory_order_relaxed) != kTypeOff;
}

// One entry: 1 when written, 0 when suppressed or the file cannot be opened.
int write_entry(Channel &ch, unsigned level, const char *fmt, va_list ap) {
  if (!fmt || !enabled(ch, level)) return 0;
  // Read once, so the stamp in the prefix and the chosen hour file agree even when the hour turns.
  time_t now = plat::wall_time();
  std::string line = prefix(ch, level, now);
  line += vformat(fmt, ap);
  int ok = 1;
  if (ch.type.load(std::memory_order_relaxed) != kTypeFile)
    plat::console_write(line);
  else
    ok = append_to_hour_file(now, line) ? 1 : 0;
  if (ok && ch.sync_after) plat::sync_fs();
  return ok;
}

// "%02x " per byte, a gap after every eighth byte, a line break after every sixteenth.
std::string hex_body(const uint8 *data, int len, const char *gap, const char *nl) {
  // len must not be negative here, as the cast would turn it into a huge reservation; the callers
  // check it first.
  std::string s;
  s.reserve(size_t(len) * 3 + size_t(len / 8) * 4 + 4);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < len; i++) {
    const char b[3] = {kDigits[data[i] >> 4], kDigits[data[i] & 0x0F], ' '};
    s.append(b, 3);
    // Sixteen is tested first because its multiples are also multiples of eight. A dump of exactly
    // 16 bytes gets this break and the closing one, so it ends with a blank line.
    if ((i + 1) % 16 == 0)
      s += nl;
    else if ((i + 1) % 8 == 0)
      s += gap;
  }
  if (len > 0) s += nl;
  return s;
}

std::string console_dump(const std::string &opening, const uint8 *data, int len) {
  return opening + hex_body(data, len, "   ", "\r\n") + kDash35;
}

// Dumps carry no prefix or time. Null data is accepted with length 0 and yields just the frame
// lines.
int write_hex(Channel &ch, unsigned level, const uint8 *data, int len, const char *console_opening) {
  if (len < 0 || (!data && len > 0) || !enabled(ch, level)) return 0;
  int ok = 1;
  if (ch.type.load(std::memory_order_relaxed) != kTypeFile) {
    plat::console_write(console_dump(console_opening, data, len));
  } else {
    std::string dump = std::string(kDash31) + hex_body(data, len, "  ", "\r\n") + kDash31;
    ok = append_to_hour_file(plat::wall_time(), dump) ? 1 : 0;
  }
  if (ok && ch.sync_after) plat::sync_fs();
  return ok;
}

int stamped(const char *sep, const char *fmt, va_list ap) {
  struct timespec ts = plat::wall_now();
  struct tm tm{};
  local_day(ts.tv_sec, &tm);
  char head[64];
  snprintf(head, sizeof head, "%02d/%02d %02d:%02d:%02d.%ld%s", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec, ts.tv_nsec / 1000000, sep);
  std::string line = head;
  if (fmt) line += vformat(fmt, ap);
  plat::console_write(line);
  return int(line.size());
}

}  // namespace

namespace core {

void log_reset_for_tests() {
  logs_instance().renew();
  logstore_reset_for_tests();
}

// For 14:05 on 9 March 2024 the path ends in "/20240309/14.log"; it is empty when the local time
// cannot be worked out.
std::string log_hour_file(time_t t) {
  struct tm tm;
  char dir[IOT_LOG_DIR_LEN];
  if (!local_day(t, &tm) || !format_day(tm, true, dir, sizeof dir)) return {};
  // Exactly enough for "/14.log" and its terminator.
  char name[8];
  snprintf(name, sizeof name, "/%02d.log", tm.tm_hour);
  return std::string(dir) + name;
}

}  // namespace core

extern "C" {

IOT_API void mLogInit(int level, int type) {
  Channel &ch = logs().iot;
  ch.level.store(unsigned(level));
  ch.type.store(type);
}

IOT_API void iot_log_init(int level, int type) {
  Channel &ch = logs().sdk;
  ch.level.store(unsigned(level));
  ch.type.store(type);
}

IOT_API int get_loglevel(void) { return 0; }
IOT_API int set_loglevel(void) { return 0; }

IOT_API int mlog(unsigned level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = write_entry(logs().iot, level, fmt, ap);
  va_end(ap);
  return r;
}

// Returns 0 whether or not the entry was written, unlike mlog.
IOT_API int keste_log(unsigned level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_entry(logs().sdk, level, fmt, ap);
  va_end(ap);
  return 0;
}

IOT_API int mlogHex(unsigned level, const uint8 *data, int len) {
  return write_hex(logs().iot, level, data, len, kDash35);
}

IOT_API int keste_logHex(unsigned level, const uint8 *data, int len) {
  // The temporary string lives until the call returns, so the pointer stays valid throughout
  // write_hex.
  write_hex(logs().sdk, level, data, len, (std::string("\r\n") + kDash35).c_str());
  return 0;
}

IOT_API int dmsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = stamped("- ", fmt, ap);
  va_end(ap);
  return r;
}

IOT_API int display_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = stamped(": ", fmt, ap);
  va_end(ap);
  return r;
}

IOT_API void dhex(const char *title, const uint8 *data, int len) {
  if (len < 0 || (!data && len > 0)) return;
  char head[160];
  snprintf(head, sizeof head, "\r\n-[%ul[----------%s------------------------\r\n", unsigned(plat::wall_time()),
           title ? title : "");
  plat::console_write(console_dump(head, data, len));
}

IOT_API void display_hex(const char *title, const uint8 *data, int len) {
  if (len < 0 || (!data && len > 0)) return;
  std::string head = std::string("\r\n-----------") + (title ? title : "") + "------------------------\r\n";
  plat::console_write(console_dump(head, data, len));
}

IOT_API int iot_get_day_dir(char *buf, int days) { return day_text(buf, days, true); }
IOT_API int get_day_dir(char *buf, int days) { return day_text(buf, days, true); }
IOT_API int iot_get_day_date(char *buf, int days) { return day_text(buf, days, false); }

// Returns 1 when the directory exists afterwards, whether new or old.
IOT_API int iot_mkdirs(const char *path) {
  constexpr size_t kMaxPath = 511;
  if (!path || !*path || strlen(path) > kMaxPath) return 0;
  // Walk the service path, so nothing above the sandbox root is ever touched.
  std::string_view svc(path);
  // Starting at 1 skips the leading slash: "/iot/log/20240309" makes "/iot", then "/iot/log", and
  // the full path follows below. Doubled slashes count once.
  for (size_t i = 1; i < svc.size(); i++)
    if (svc[i] == '/' && svc[i - 1] != '/') ::mkdir(plat::path(svc.substr(0, i)).c_str(), 0755);
  std::string real = plat::path(svc);
  ::mkdir(real.c_str(), 0755);
  // The mkdir results are ignored because an existing directory also makes mkdir fail; this check
  // decides, and a plain file at the path gives 0.
  struct stat sb;
  return ::stat(real.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) ? 1 : 0;
}

IOT_API int mkdirs(const char *path) { return iot_mkdirs(path); }

}  // extern "C"
